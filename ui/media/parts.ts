// Parts of the layout built by the voice area, imported by the app as plain imports. The voice area
// fills them in as it lands (a region with no part stays empty).
import type { Component } from "svelte";
import type { MenuItem } from "../core/contextMenu.svelte";
import { roomController } from "./room/roomController.svelte";
import { startInkSync } from "./ink/ink.svelte";
import { popoutMenuItem, popouts } from "./popout/popouts.svelte";
import { personStreamItems } from "./stage/personStreams";

type Empty = Record<string, never>;

export { default as VoiceDock } from "./voice/VoiceDock.svelte";
export { default as VoiceRoster } from "./voice/VoiceRoster.svelte";
export { default as CallMembers } from "./voice/CallMembers.svelte";
export { default as SelfStatus } from "./voice/SelfStatus.svelte";
export { default as CallStage } from "./stage/CallStage.svelte";

/** Re-applies the call's playback volumes after a person's volume or mute changed. */
export function applyCallVolumes(): void {
  roomController.applyVolumes();
}

/** The person menu's entries for someone's camera and screen in one's call. */
export function personStreamMenuItems(userId: string): MenuItem[] {
  const rc = roomController;
  return personStreamItems(userId, {
    screens: rc.screens,
    cameras: rc.cameras,
    focusPerson: (identity, kind) => rc.focusPerson(identity, kind),
    popoutItem: popoutMenuItem,
  });
}

/**
 * Services started once per main window after the root view mounts (never in a pop-out): the pop-out
 * manager, the ink view sync and the ink host.
 */
export function startMainWindowServices(): void {
  popouts.start();
  startInkSync();
  void import("./ink/inkHost.svelte").then((m) => m.inkHost.start());
}

/** The pop-out window's view for a stream key. */
export async function loadPopoutView(): Promise<Component<{ streamKey: string }>> {
  return (await import("./popout/PopoutView.svelte")).default;
}
