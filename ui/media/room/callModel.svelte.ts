// The call's observable state: what the views read and redraw on. The parts of the controller write it;
// nothing here acts on a room.
import type { CallParticipant } from "./participants";
import type { CallState } from "./callTexts";
import type { NetQuality } from "./networkGrade";
import type { StreamEntry } from "../stage/streams";
import type { VideoTrack } from "../stage/publicationEntry";

export class CallModel {
  state: CallState = $state("idle");
  channelId: string | null = $state(null);
  pendingChannelId: string | null = $state(null);
  switching = $state(false);
  micMuted = $state(false);
  deafened = $state(false);
  micAvailable = $state(true);
  cameraOn = $state(false);
  screenOn = $state(false);
  sharing: number[] = $state([]);
  sharingAudio: number[] = $state([]);
  participants: CallParticipant[] = $state([]);
  speaking: Record<string, true> = $state({});
  micLevelDb = $state(-120);
  micOpen = $state(false);
  mutedTalk = $state(false);
  relay = $state(false);
  screens: StreamEntry<VideoTrack>[] = $state([]);
  cameras: StreamEntry<VideoTrack>[] = $state([]);
  watching: string | null = $state(null);
  latencyMs: number | null = $state(null);
  packetLossPct = $state(0);
  netQuality: NetQuality = $state("unknown");

  readonly connected = $derived(this.state === "connected" || this.state === "reconnecting");
}

/** Where the call's messages and sound cues go (the toasts and `playCue` in the app). */
export interface CallNotifier {
  info(text: string): unknown;
  error(text: string): unknown;
}
