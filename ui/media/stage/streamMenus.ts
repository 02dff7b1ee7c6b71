// The stage's context menus: the camera menu and the screen menu (person, volumes, watch, full screen).
import type { MenuItem } from "../../core/contextMenu.svelte";
import { SETTING_BOUNDS } from "../../core/settings";
import { screenCaption, type StreamEntry } from "./streams";

export interface MenuActions {
  watching: string | null;
  fullscreen: boolean;
  watch(key: string): void;
  watchFullscreen(key: string): void;
  exitFullscreen(): void;
  userVolume(identity: string): number;
  setUserVolume(identity: string, v: number): void;
  userMuted(identity: string): boolean;
  setUserMuted(identity: string, muted: boolean): void;
  streamVolume(identity: string, trackName: string): number;
  setStreamVolume(identity: string, v: number, trackName: string): void;
  stopScreen(id: number): void;
  /** The pop-out action for an entry, when it is offered. */
  popoutItem?(e: StreamEntry): MenuItem | null;
}

const percent = (v: number): string => `${Math.round(v * 100)}%`;
const range = SETTING_BOUNDS.personVolume;

function watchItems(e: StreamEntry, a: MenuActions): MenuItem[] {
  const watched = a.watching === e.key;
  const popout = a.popoutItem?.(e);
  return [
    watched
      ? { kind: "action", id: "watch", label: "Смотрите", disabled: true, onClick: () => undefined }
      : { kind: "action", id: "watch", label: "Смотреть", onClick: () => a.watch(e.key) },
    watched && a.fullscreen
      ? { kind: "action", id: "fullscreen", label: "Выйти из полноэкранного режима", onClick: () => a.exitFullscreen() }
      : { kind: "action", id: "fullscreen", label: "На весь экран", onClick: () => a.watchFullscreen(e.key) },
    ...(popout ? [popout] : []),
  ];
}

function voiceItems(e: StreamEntry, a: MenuActions, label: string): MenuItem[] {
  return [
    {
      kind: "slider",
      id: "voice-volume",
      label,
      ...range,
      value: () => a.userVolume(e.identity),
      format: percent,
      onChange: (v) => a.setUserVolume(e.identity, v),
    },
    { kind: "toggle", id: "mute", label: "Заглушить для меня", checked: () => a.userMuted(e.identity), onChange: (m) => a.setUserMuted(e.identity, m) },
  ];
}

export function cameraMenu(e: StreamEntry, a: MenuActions): MenuItem[] {
  const items: MenuItem[] = [{ kind: "label", text: e.local ? "Вы" : e.name }];
  if (!e.local) items.push({ kind: "separator" }, ...voiceItems(e, a, "Громкость"));
  items.push({ kind: "separator" }, ...watchItems(e, a));
  return items;
}

export function screenMenu(e: StreamEntry, a: MenuActions): MenuItem[] {
  const items: MenuItem[] = [{ kind: "label", text: screenCaption(e.local ? "Вы" : e.name, e.label) }];
  if (e.local) {
    items.push({ kind: "label", text: `Название: ${e.label}` });
    const id = e.monitorId;
    if (id !== undefined) items.push({ kind: "action", id: "stop", label: "Остановить демонстрацию", danger: true, onClick: () => a.stopScreen(id) });
  } else {
    const trackName = e.monitorId !== undefined ? `screen-audio:${e.monitorId}` : "";
    items.push(
      { kind: "separator" },
      {
        kind: "slider",
        id: "stream-volume",
        label: "Громкость демонстрации",
        ...range,
        value: () => a.streamVolume(e.identity, trackName),
        format: percent,
        onChange: (v) => a.setStreamVolume(e.identity, v, trackName),
      },
      ...voiceItems(e, a, "Громкость голоса"),
    );
  }
  items.push({ kind: "separator" }, ...watchItems(e, a));
  return items;
}
