// What the call needs of the microphone pipeline: the operations `MicPipeline` has, named here so that
// the call depends on this shape only, and the eligibility of the talking-while-muted reminder.
import type { MicOptions, MicStatus } from "../mic";

/** The operations of the microphone pipeline the call uses. */
export interface CallMic {
  readonly track: MediaStreamTrack | null;
  setStatusCallback(callback: ((status: MicStatus) => void) | null): void;
  start(options: MicOptions): Promise<MediaStreamTrack>;
  stop(): Promise<void>;
  configure(options: MicOptions): void;
  setMuted(muted: boolean): void;
  setPtt(down: boolean): void;
  setOutputDevice(deviceId: string): Promise<void>;
}

export interface MutedTalkInputs {
  connected: boolean;
  micAvailable: boolean;
  micMuted: boolean;
  deafened: boolean;
  hintOn: boolean;
  remoteCount: number;
}

/** The reminder watches only a muted, hearing user who has someone to talk to. */
export function mutedTalkEligible(s: MutedTalkInputs): boolean {
  return s.connected && s.micAvailable && s.micMuted && !s.deafened && s.hintOn && s.remoteCount > 0;
}
