// Parts of the layout built by other areas of the UI (chat, voice, updates). Each is picked up when its
// module exists, so the layout builds and runs before all of them have landed; until then a plain
// placeholder stands in its region.
import type { Component } from "svelte";

type Empty = Record<string, never>;
export type ChannelHeaderProps = {
  membersOpen: boolean;
  onToggleMembers: () => void;
};

type ComponentModule<P extends object> = { default: Component<P> };

const chat = import.meta.glob<ComponentModule<Empty>>(
  ["../chat/ChannelList.svelte", "../chat/ChatView.svelte", "../chat/MembersPanel.svelte"],
  { eager: true },
);
const header = import.meta.glob<ComponentModule<ChannelHeaderProps>>("../chat/ChannelHeader.svelte", { eager: true });
const update = import.meta.glob<ComponentModule<Empty>>("./UpdateButton.svelte", { eager: true });
const media = import.meta.glob<ComponentModule<Empty>>(["../media/VoiceDock.svelte", "../media/CallStage.svelte"], { eager: true });

export const ChannelList = chat["../chat/ChannelList.svelte"]?.default ?? null;
export const ChatView = chat["../chat/ChatView.svelte"]?.default ?? null;
export const MembersPanel = chat["../chat/MembersPanel.svelte"]?.default ?? null;
export const ChannelHeader = header["../chat/ChannelHeader.svelte"]?.default ?? null;
export const UpdateButton = update["./UpdateButton.svelte"]?.default ?? null;
export const VoiceDock = media["../media/VoiceDock.svelte"]?.default ?? null;
export const CallStage = media["../media/CallStage.svelte"]?.default ?? null;

/** Update check at layout start, when the update module is present. */
const updateStore = import.meta.glob<{ updateStore?: { check?: () => unknown } }>("./updateStore.svelte.ts");

export async function checkForUpdates(): Promise<void> {
  const load = updateStore["./updateStore.svelte.ts"];
  if (!load) return;
  try {
    await (await load()).updateStore?.check?.();
  } catch {
    // an update check that fails says nothing at start-up
  }
}

/**
 * Modules started once per main window after the root view mounts (never in a pop-out): the pop-out
 * manager and the ink host, each exporting `start()` when present.
 */
const mainWindowServices = import.meta.glob<{ start?: () => unknown }>(["../media/popouts.ts", "../media/inkHost.ts"]);

export function startMainWindowServices(): void {
  for (const load of Object.values(mainWindowServices)) {
    void load()
      .then((m) => m.start?.())
      .catch((err: unknown) => console.warn("main-window service did not start:", err));
  }
}

/** The pop-out view for a stream key, when present. */
const popoutView = import.meta.glob<ComponentModule<{ streamKey: string }>>("../media/PopoutView.svelte");

export async function loadPopoutView(): Promise<Component<{ streamKey: string }> | null> {
  const load = popoutView["../media/PopoutView.svelte"];
  return load ? (await load()).default : null;
}
