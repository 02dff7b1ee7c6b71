// What the call needs of the microphone pipeline, the options it starts it with, and a plain
// getUserMedia microphone with the same operations (no gate: muting disables the track), used until
// the processed pipeline is in place.
import type { Settings } from "../../core/settings";

export interface MicStatus {
  levelDb: number;
  open: boolean;
  thresholdDb?: number;
  voice?: boolean;
  dtMs?: number;
}

export interface MicStartOptions {
  deviceId: string;
  noiseMode: Settings["noiseMode"];
  echoCancellation: boolean;
  autoGain: boolean;
  gain: number;
  mode: Settings["inputMode"];
  thresholdDb: number;
  auto: boolean;
  pttReleaseMs: number;
}

/** The operations of the microphone pipeline the call uses. */
export interface CallMic {
  readonly track: MediaStreamTrack | null;
  start(options: MicStartOptions): Promise<MediaStreamTrack>;
  stop(): void;
  configure(options: Partial<MicStartOptions>): void;
  setMuted(muted: boolean): void;
  setPtt(down: boolean): void;
  setOutputDevice(deviceId: string): void;
  setStatusCallback(cb: ((s: MicStatus) => void) | null): void;
}

export function micOptionsFrom(s: Settings): MicStartOptions {
  return {
    deviceId: s.inputDeviceId,
    noiseMode: s.noiseMode,
    echoCancellation: s.echoCancellation,
    autoGain: s.autoGain,
    gain: s.inputVolume,
    mode: s.inputMode,
    thresholdDb: s.vadThresholdDb,
    auto: s.autoSensitivity,
    pttReleaseMs: s.pttReleaseDelayMs,
  };
}

export class PlainMic implements CallMic {
  private stream: MediaStream | null = null;

  get track(): MediaStreamTrack | null {
    return this.stream?.getAudioTracks()[0] ?? null;
  }

  async start(o: MicStartOptions): Promise<MediaStreamTrack> {
    this.stop();
    const audio: MediaTrackConstraints = {
      channelCount: 1,
      sampleRate: 48000,
      echoCancellation: o.echoCancellation,
      autoGainControl: o.autoGain,
      noiseSuppression: o.noiseMode === "standard",
    };
    if (o.deviceId && o.deviceId !== "default") audio.deviceId = { exact: o.deviceId };
    this.stream = await navigator.mediaDevices.getUserMedia({ audio });
    const track = this.track;
    if (!track) throw new DOMException("no audio track", "NotFoundError");
    return track;
  }

  stop(): void {
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
  }

  configure(): void {}

  setMuted(muted: boolean): void {
    const t = this.track;
    if (t) t.enabled = !muted;
  }

  setPtt(): void {}

  setOutputDevice(): void {}

  setStatusCallback(): void {}
}
