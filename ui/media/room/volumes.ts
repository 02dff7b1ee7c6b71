// Playback volumes of one remote participant: the voice and the sound of their screen shares.
import { clampVolume } from "../../core/settings";

export interface VolumeInputs {
  /** Local setting `outputVolume`, 0..1. */
  master: unknown;
  /** Per-user factor from `userVolumes` (clamped here). */
  userFactor: unknown;
  /** The user is in `userMuted`. */
  userMuted: boolean;
  deafened: boolean;
}

/** Master volume: 0..1, a non-number reads as 1. */
export function masterVolume(value: unknown): number {
  return clampVolume(value, 1);
}

/** Voice volume of a participant: 0 when deafened or muted for me, else master × user factor. */
export function voiceVolume(i: VolumeInputs): number {
  if (i.deafened || i.userMuted) return 0;
  return masterVolume(i.master) * clampVolume(i.userFactor);
}

/** Volume of one screen-sound track: the user factor does not apply, the stream factor does. */
export function streamSoundVolume(i: VolumeInputs, streamFactor: unknown): number {
  if (i.deafened || i.userMuted) return 0;
  return masterVolume(i.master) * clampVolume(streamFactor);
}
