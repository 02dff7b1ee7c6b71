// The main window's pop-out manager, bound to the host's window services, the room's stream lists and
// the stored stream volumes.
import type { MenuItem } from "../../core/contextMenu.svelte";
import { isHost } from "../../core/host";
import { toasts } from "../../core/toasts.svelte";
import { roomController } from "../room/roomController.svelte";
import { localPeer, openRelayChannel } from "./peer";
import { PopoutManager, type PopoutSource } from "./popoutManager.svelte";
import { hostWindowShell } from "./windowShell";

function findEntry(key: string): PopoutSource | null {
  return roomController.screens.find((e) => e.key === key) ?? roomController.cameras.find((e) => e.key === key) ?? null;
}

export const popouts = new PopoutManager({
  inHost: isHost,
  shell: hostWindowShell(),
  openChannel: openRelayChannel,
  createPeer: localPeer,
  newStream: (track) => new MediaStream([track]),
  findEntry,
  streamVolume: (identity, trackName) => roomController.streamVolume(identity, trackName),
  setStreamVolume: (identity, value, trackName) => roomController.setStreamVolume(identity, value, trackName),
  error: (text) => toasts.error(text),
  every: (ms, tick) => void setInterval(tick, ms),
  poppedOut: (any) => roomController.keepVideoInBackground(any),
});

/** Whether the pop-out action is offered for an entry: inside the host, for entries with a track. */
export function popoutOffered(entry: { track: unknown }): boolean {
  return isHost && !!entry.track;
}

export function popoutActionLabel(detached: boolean): string {
  return detached ? "Вернуть в приложение" : "Открепить в окно";
}

/** Detaches the entry, or restores it while popped out. */
export function togglePopout(entry: PopoutSource): void {
  if (popouts.isDetached(entry.key)) popouts.restore(entry.key);
  else void popouts.detach(entry);
}

/** The menus' pop-out item, or null where it is not offered. */
export function popoutMenuItem(entry: PopoutSource): MenuItem | null {
  if (!popoutOffered(entry)) return null;
  return { kind: "action", id: "popout", label: popoutActionLabel(popouts.isDetached(entry.key)), onClick: () => togglePopout(entry) };
}
