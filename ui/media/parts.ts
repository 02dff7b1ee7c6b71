// Parts of the layout built by the voice area, imported by the app as plain imports. The voice area
// fills them in as it lands (a region with no part stays empty; a pop-out without its view shows the
// placeholder).
import type { Component } from "svelte";
import { roomController } from "./room/roomController.svelte";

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

/**
 * Services started once per main window after the root view mounts (never in a pop-out): the pop-out
 * manager and the ink host, once they exist.
 */
export function startMainWindowServices(): void {}

/** The pop-out view for a stream key, when present. */
export async function loadPopoutView(): Promise<Component<{ streamKey: string }> | null> {
  return null;
}
