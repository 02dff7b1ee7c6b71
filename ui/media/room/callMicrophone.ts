// The microphone in a call: starting the pipeline for a join (listener mode when that fails), publishing
// its track into a room, muting, and applying microphone-settings changes to the running call.
import { Track, type LocalAudioTrack, type Room } from "livekit-client";
import type { MicOptions, MicStatus } from "../mic";
import type { CallMic } from "./callMic";
import type { CallNotifier } from "./callModel.svelte";
import { micFailureText } from "./callTexts";

const MIC_PUBLISH = { source: Track.Source.Microphone, name: "microphone", dtx: true, red: true, audioPreset: { maxBitrate: 48000 } };

/** What of the call's state the microphone reads and writes. */
export interface MicOwner {
  micAvailable: boolean;
  micMuted: boolean;
  switching: boolean;
}

export interface CallMicWiring {
  createPipeline(): CallMic;
  /** The pipeline's track as a user-provided local track, ready to publish. */
  wrapTrack(track: MediaStreamTrack): LocalAudioTrack;
  options(): MicOptions;
  notify: CallNotifier;
  room(): Room | null;
  onStatus(status: MicStatus): void;
  applyOutputDevice(): void;
  setupPtt(): void;
}

export class CallMicrophone {
  /** The microphone publication of the current room. */
  micTrack: LocalAudioTrack | null = null;
  /** The microphone publication of the room being switched to. */
  pendingMic: LocalAudioTrack | null = null;
  /** The call's running (or starting) pipeline. */
  private pipeline: CallMic | null = null;

  constructor(
    private readonly owner: MicOwner,
    private readonly w: CallMicWiring,
  ) {}

  /**
   * Starts a pipeline of the join's own; on failure the user joins as a listener. `current` answers
   * whether that join still stands: a start that failed because the join was left or overtaken says
   * nothing. Answers the pipeline, which the join stops with `release` if it is overtaken later.
   */
  async start(current: () => boolean): Promise<CallMic | null> {
    const pipeline = this.w.createPipeline();
    this.pipeline = pipeline;
    pipeline.onStatus = (s) => {
      if (this.pipeline === pipeline) this.w.onStatus(s);
    };
    try {
      await pipeline.start(this.w.options());
    } catch (err) {
      this.release(pipeline);
      if (!current()) return null;
      this.owner.micAvailable = false;
      this.owner.micMuted = true;
      this.w.notify.error(micFailureText(err instanceof Error || err instanceof DOMException ? err.name : undefined));
      return null;
    }
    if (current()) {
      this.owner.micAvailable = true;
      this.w.applyOutputDevice();
    }
    return pipeline;
  }

  /** Stops a pipeline a join started, and only that one: a later join may have its own running. */
  release(pipeline: CallMic | null): void {
    if (!pipeline) return;
    if (this.pipeline === pipeline) this.pipeline = null;
    pipeline.onStatus = null;
    void pipeline.stop();
  }

  /** Clean up: the pipeline stops and the publications are forgotten. */
  stop(): void {
    this.release(this.pipeline);
    this.micTrack = null;
    this.pendingMic = null;
  }

  /** Publishes the pipeline's track into a room (nothing without a track); the mute state follows. */
  async publish(room: Room): Promise<LocalAudioTrack | null> {
    const mt = this.pipeline?.track;
    if (!mt) return null;
    const track = this.w.wrapTrack(mt);
    await room.localParticipant.publishTrack(track, MIC_PUBLISH);
    if (this.owner.micMuted) await track.mute().catch(() => undefined);
    return track;
  }

  setMuted(muted: boolean): void {
    this.owner.micMuted = muted;
    this.pipeline?.setMuted(muted);
    for (const t of [this.micTrack, this.pendingMic]) {
      if (!t) continue;
      void (muted ? t.mute() : t.unmute()).catch(() => undefined);
    }
  }

  setPtt(down: boolean): void {
    this.pipeline?.setPtt(down);
  }

  setOutputDevice(deviceId: string): Promise<void> {
    return this.pipeline?.setOutputDevice(deviceId) ?? Promise.resolve();
  }

  /**
   * A change of the microphone settings during a call: "live" settings reconfigure the gate, "restart"
   * settings start the pipeline again and put its new track in place of the published one.
   */
  async applySettings(kind: "live" | "restart"): Promise<void> {
    const room = this.w.room();
    const pipeline = this.pipeline;
    if (!room || !pipeline || !this.owner.micAvailable) return;
    const options = this.w.options();
    if (kind === "live" || this.owner.switching || this.pendingMic) {
      pipeline.configure(options);
      this.w.setupPtt();
      return;
    }
    try {
      pipeline.onStatus = (s) => this.w.onStatus(s);
      const track = await pipeline.start(options);
      if (room !== this.w.room()) return;
      if (this.micTrack) await this.micTrack.replaceTrack(track, true);
      else this.micTrack = await this.publish(room);
      if (room !== this.w.room()) return;
      pipeline.setMuted(this.owner.micMuted);
      if (this.micTrack) void (this.owner.micMuted ? this.micTrack.mute() : this.micTrack.unmute()).catch(() => undefined);
      this.w.applyOutputDevice();
      this.w.setupPtt();
    } catch {
      if (room === this.w.room()) this.w.notify.error("Не удалось переключить микрофон");
    }
  }
}
