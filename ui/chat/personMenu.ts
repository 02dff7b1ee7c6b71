// The person menu (right-click on someone else in the channel list or the members panel).
import { contextMenu, type MenuItem } from "../core/contextMenu.svelte";
import { settingsStore } from "../core/settingsStore.svelte";
import { voiceHooks } from "../community/layoutHooks";

/** What the voice room adds to the menu while that person has a camera or a screen in one's room. */
export interface PersonMenuExtras {
  items?(userId: string): MenuItem[];
  applyVolumes?(): void;
}

let extras: PersonMenuExtras | null = null;

export function registerPersonMenuExtras(e: PersonMenuExtras | null): void {
  extras = e;
}

export function personMenuItems(userId: string, name: string): MenuItem[] {
  const applied = () => {
    try {
      extras?.applyVolumes?.();
    } catch {
      // the stored value still takes effect at the next join
    }
  };
  return [
    { kind: "label", text: name },
    { kind: "separator" },
    {
      kind: "slider",
      id: "volume",
      label: "Громкость",
      min: 0,
      max: 2,
      step: 0.05,
      value: () => settingsStore.userVolume(userId),
      format: (v) => `${Math.round(v * 100)}%`,
      onChange: (v) => {
        settingsStore.setUserVolume(userId, v);
        applied();
      },
    },
    {
      kind: "toggle",
      id: "mute",
      label: "Заглушить для меня",
      checked: () => settingsStore.userMuted(userId),
      onChange: (v) => {
        settingsStore.setUserMuted(userId, v);
        applied();
      },
    },
    ...(extras?.items?.(userId) ?? []),
  ];
}

/** Opens the person menu; none for oneself. */
export function openPersonMenu(e: MouseEvent, userId: string, name: string, selfId: string | null): void {
  if (userId === selfId) {
    contextMenu.open(e, []);
    return;
  }
  e.stopPropagation();
  contextMenu.open(e, personMenuItems(userId, name));
}

/** True while the user is in a call in this channel (the voice room decides; absent means no call). */
export function inCallIn(channelId: string | null): boolean {
  return voiceHooks()?.inCallIn(channelId) ?? false;
}
