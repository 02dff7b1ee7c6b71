// The sound of one shared source: polls the host every 20 ms for PCM chunks and plays them through the
// `pcm-player` worklet into a media-stream destination whose track gets published. Polls are not
// serialized; samples go to the worklet by transfer.
import { invoke } from "../../core/host";
import pcmPlayerUrl from "../worklets/pcmPlayer.worklet.ts?worker&url";
import { PCM_PLAYER_NAME } from "../worklets/pcmRing";
import { parseChunkRecord, type ByteAnswer } from "./records";
import { soundGone } from "./sources";

const POLL_MS = 20;
const RATE = 48000;

export class ScreenAudioPublisher {
  private since = 0;
  private closed = false;
  private busy = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  private constructor(
    readonly sourceId: number,
    private readonly ctx: AudioContext,
    private readonly node: AudioWorkletNode,
    readonly track: MediaStreamTrack,
    private readonly onEnd: () => void,
  ) {}

  /** Builds the audio graph for a source whose host capture already runs; `onEnd` runs when the sound ends. */
  static async create(sourceId: number, onEnd: () => void): Promise<ScreenAudioPublisher> {
    const ctx = new AudioContext({ sampleRate: RATE });
    try {
      await ctx.audioWorklet.addModule(pcmPlayerUrl);
      const node = new AudioWorkletNode(ctx, PCM_PLAYER_NAME, { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
      const dest = ctx.createMediaStreamDestination();
      dest.channelCount = 2;
      node.connect(dest);
      const track = dest.stream.getAudioTracks()[0];
      if (!track) throw new Error("Нет звуковой дорожки");
      const pub = new ScreenAudioPublisher(sourceId, ctx, node, track, onEnd);
      pub.timer = setInterval(() => void pub.poll(), POLL_MS);
      if (ctx.state === "suspended") void ctx.resume().catch(() => undefined);
      return pub;
    } catch (err) {
      void ctx.close().catch(() => undefined);
      throw err;
    }
  }

  private async poll(): Promise<void> {
    // One poll at a time: two in flight with the same `since` would both get the next chunk.
    if (this.closed || this.busy) return;
    this.busy = true;
    let answer: ByteAnswer;
    try {
      answer = await invoke<ByteAnswer>("screen_audio_chunk", { sourceId: this.sourceId, since: this.since });
    } catch (err) {
      if (!this.closed && soundGone(String(err instanceof Error ? err.message : err))) this.finish();
      return;
    } finally {
      this.busy = false;
    }
    if (this.closed) return;
    const chunk = parseChunkRecord(answer);
    if (!chunk) return;
    this.since = chunk.seq;
    if (chunk.samples) this.node.port.postMessage(chunk.samples, [chunk.samples.buffer]);
    if (chunk.ended) this.finish();
  }

  private finish(): void {
    this.stop();
    this.onEnd();
  }

  /** Stops polling, the track and the context, and asks the host to stop the capture. */
  stop(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.track.stop();
    void this.ctx.close().catch(() => undefined);
    void invoke("stop_screen_audio", { sourceId: this.sourceId }).catch(() => undefined);
  }
}
