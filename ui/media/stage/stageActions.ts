// What the stage's tiles and menus do, bound to the room controller and the call layout.
import { contextMenu } from "../../core/contextMenu.svelte";
import { callLayout } from "../callLayout.svelte";
import { roomController } from "../room/roomController.svelte";
import { popoutMenuItem } from "../popout/popouts.svelte";
import { cameraMenu, screenMenu, type MenuActions } from "./streamMenus";
import type { VideoTrack } from "./publicationEntry";
import type { StreamEntry } from "./streams";

const rc = roomController;

export const menuActions: MenuActions = {
  get watching() {
    return rc.watching;
  },
  get fullscreen() {
    return callLayout.fullscreen;
  },
  watch: (key) => rc.watch(key),
  watchFullscreen: (key) => {
    rc.watch(key);
    if (!callLayout.fullscreen) callLayout.enterFullscreen();
  },
  exitFullscreen: () => callLayout.exitFullscreen(),
  userVolume: (id) => rc.userVolume(id),
  setUserVolume: (id, v) => rc.setUserVolume(id, v),
  userMuted: (id) => rc.userMuted(id),
  setUserMuted: (id, m) => rc.setUserMuted(id, m),
  streamVolume: (id, t) => rc.streamVolume(id, t),
  setStreamVolume: (id, v, t) => rc.setStreamVolume(id, v, t),
  stopScreen: (id) => rc.stopScreen(id),
  popoutItem: (e) => popoutMenuItem(e as StreamEntry<VideoTrack>),
};

export function openStreamMenu(event: MouseEvent, entry: StreamEntry, kind: "screen" | "camera"): void {
  contextMenu.open(event, kind === "screen" ? screenMenu(entry, menuActions) : cameraMenu(entry, menuActions));
}

/** Click, Enter or Space on a tile watches it. */
export function tileKey(event: KeyboardEvent, key: string): void {
  if (event.key !== "Enter" && event.key !== " ") return;
  event.preventDefault();
  rc.watch(key);
}

export function closeStage(): void {
  rc.watch(null);
  if (callLayout.fullscreen) callLayout.exitFullscreen();
}
