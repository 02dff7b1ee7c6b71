// What the voice views read of the call, joined with the community's presence data.
import { authSession } from "../../core/authSession.svelte";
import { communityStore } from "../../community/communityStore.svelte";
import type { MediaState } from "../../community/records";
import { roomController } from "../room/roomController.svelte";
import type { CallParticipant } from "../room/participants";
import { rosterRows, type RosterRow } from "./roster";

export function callChannelId(): string | null {
  return roomController.state === "idle" ? null : roomController.channelId;
}

export function rosterOf(channelId: string): RosterRow[] {
  return rosterRows({
    channelId,
    voiceIds: communityStore.voice[channelId] ?? [],
    selfId: authSession.user?.id ?? null,
    callChannelId: callChannelId(),
    participants: roomController.participants,
  });
}

export interface IconFlags {
  noMic: boolean;
  muted: boolean;
  deafened: boolean;
  camera: boolean;
  screen: boolean;
}

export function iconsOf(live: CallParticipant | undefined, media: MediaState | undefined): IconFlags | null {
  if (live) {
    return { noMic: live.mic === "none", muted: live.mic === "muted", deafened: live.deafened, camera: live.camera, screen: live.screen };
  }
  if (!media) return null;
  return { noMic: false, muted: media.muted, deafened: media.deafened, camera: media.camera, screen: media.screen };
}

export function userRecord(id: string): { id: string; username: string; avatar_version: number } {
  return communityStore.users[id] ?? { id, username: communityStore.userName(id), avatar_version: 0 };
}

/** The camera and "LIVE" icons as buttons that put that person's camera or screen on the stage. */
export function watchButtons(identity: string): { onWatchCamera?: () => void; onWatchScreen?: () => void } {
  const rc = roomController;
  return {
    onWatchCamera: rc.cameraOf(identity) ? () => rc.focusPerson(identity, "camera") : undefined,
    onWatchScreen: rc.screens.some((e) => e.identity === identity) ? () => rc.focusPerson(identity, "screen") : undefined,
  };
}
