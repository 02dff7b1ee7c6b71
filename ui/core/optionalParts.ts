// Parts of the layout built by the voice area. Each is picked up when its module exists, so the layout
// builds and runs before all of them have landed; until then nothing stands in its region.
import type { Component } from "svelte";

type Empty = Record<string, never>;
type ComponentModule<P extends object> = { default: Component<P> };

const media = import.meta.glob<ComponentModule<Empty>>(["../media/VoiceDock.svelte", "../media/CallStage.svelte"], { eager: true });

export const VoiceDock = media["../media/VoiceDock.svelte"]?.default ?? null;
export const CallStage = media["../media/CallStage.svelte"]?.default ?? null;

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
