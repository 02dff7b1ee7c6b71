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
  readonly connected: boolean;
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
  /** The pipeline a restart is starting to take the running one's place. */
  private incoming: CallMic | null = null;
  private restartWanted = false;
  private restarting: Promise<void> | null = null;
  /** Counts clean ups: a restart overtaken by leaving is not asked for again in the next call. */
  private callGen = 0;

  constructor(
    private readonly owner: MicOwner,
    private readonly w: CallMicWiring,
  ) {}

  /** The processed track of the call's pipeline (null when none runs). */
  get track(): MediaStreamTrack | null {
    return this.pipeline?.track ?? null;
  }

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

  /** Clean up: the pipeline (and one a restart is starting) stops and the publications are forgotten. */
  stop(): void {
    this.callGen++;
    this.restartWanted = false;
    this.release(this.pipeline);
    this.release(this.incoming);
    this.incoming = null;
    this.micTrack = null;
    this.pendingMic = null;
  }

  /** Publishes the pipeline's track into a room (nothing without a track); the mute state follows. */
  async publish(room: Room, mt = this.pipeline?.track): Promise<LocalAudioTrack | null> {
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
   * A change of the microphone settings during a call. "Live" settings reconfigure the gate at once.
   * "Restart" settings start a new pipeline beside the running one; only once it runs does its track
   * take the published one's place and the old pipeline stop, so a failed restart leaves the call with
   * the microphone it had. Restarts asked for while one runs are coalesced into one more with the
   * newest settings; one asked for while the call is connecting or switching runs when it is settled.
   */
  async applySettings(kind: "live" | "restart"): Promise<void> {
    const pipeline = this.pipeline;
    if (!pipeline || !this.owner.micAvailable) return;
    if (kind === "live") {
      pipeline.configure(this.w.options());
      if (this.w.room()) this.w.setupPtt();
      return;
    }
    this.restartWanted = true;
    await this.runRestarts();
  }

  /** The call became settled (joined, switched, or back from a failed switch): a restart asked for meanwhile runs. */
  resume(): void {
    if (this.restartWanted) void this.runRestarts();
  }

  private settled(): boolean {
    return this.w.room() !== null && this.pipeline !== null && this.owner.connected && !this.owner.switching && this.pendingMic === null;
  }

  private async runRestarts(): Promise<void> {
    if (this.restarting) return this.restarting;
    const run = this.restartWhileWanted();
    this.restarting = run;
    try {
      await run;
    } finally {
      if (this.restarting === run) this.restarting = null;
    }
  }

  private async restartWhileWanted(): Promise<void> {
    while (this.restartWanted && this.settled()) {
      this.restartWanted = false;
      await this.restartOnce();
    }
  }

  private async restartOnce(): Promise<void> {
    const room = this.w.room();
    const old = this.pipeline;
    if (!room || !old) return;
    const gen = this.callGen;
    const next = this.w.createPipeline();
    this.incoming = next;
    const current = (): boolean => this.incoming === next && this.pipeline === old && this.w.room() === room && this.settled();
    try {
      const track = await next.start(this.w.options());
      if (!current()) throw new Overtaken();
      // The new gate follows the mute before its sound can reach the room.
      next.setMuted(this.owner.micMuted);
      if (this.micTrack) await this.micTrack.replaceTrack(track, true);
      else this.micTrack = await this.publish(room, track);
      if (!current()) throw new Overtaken();
    } catch (err) {
      const overtaken = err instanceof Overtaken || !current();
      if (this.incoming === next) this.incoming = null;
      next.onStatus = null;
      void next.stop();
      // Overtaken by a switch: the restart runs again once it is over (and puts a running track in
      // place of one it may have handed over already). Left: nothing more to do.
      if (overtaken) {
        if (gen === this.callGen) this.restartWanted = true;
      } else this.w.notify.error("Не удалось переключить микрофон");
      return;
    }
    this.incoming = null;
    this.pipeline = next;
    next.onStatus = (s) => {
      if (this.pipeline === next) this.w.onStatus(s);
    };
    old.onStatus = null;
    void old.stop();
    next.configure(this.w.options());
    next.setMuted(this.owner.micMuted);
    if (this.micTrack) void (this.owner.micMuted ? this.micTrack.mute() : this.micTrack.unmute()).catch(() => undefined);
    this.w.applyOutputDevice();
    this.w.setupPtt();
  }
}

/** A restart that found the call changed under it (left, switched); never shown. */
class Overtaken extends Error {}
