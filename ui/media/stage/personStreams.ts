// The person menu's stream entries: watching that person's camera or screen in one's call, and the
// pop-out action for their screen (or, without one, their camera).
import type { MenuItem } from "../../core/contextMenu.svelte";
import type { StreamEntry, StreamKind } from "./streams";

export interface PersonStreams<T> {
  /** The streams of one's own call (empty outside a call). */
  screens: readonly StreamEntry<T>[];
  cameras: readonly StreamEntry<T>[];
  focusPerson(identity: string, kind: StreamKind): void;
  /** The pop-out action for an entry, or null where it is not offered. */
  popoutItem(entry: StreamEntry<T>): MenuItem | null;
}

export function personStreamItems<T>(identity: string, s: PersonStreams<T>): MenuItem[] {
  const theirs = (e: StreamEntry<T>): boolean => e.identity === identity && !e.local;
  const camera = s.cameras.find(theirs);
  const screen = s.screens.find(theirs);
  const shown = screen ?? camera;
  if (!shown) return [];
  const items: MenuItem[] = [{ kind: "separator" }];
  if (camera) items.push({ kind: "action", id: "watch-camera", label: "Смотреть камеру", onClick: () => s.focusPerson(identity, "camera") });
  if (screen) items.push({ kind: "action", id: "watch-screen", label: "Смотреть экран", onClick: () => s.focusPerson(identity, "screen") });
  const popout = s.popoutItem(shown);
  if (popout) items.push(popout);
  return items;
}
