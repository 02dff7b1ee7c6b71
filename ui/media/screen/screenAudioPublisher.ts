// The sound of one shared source: polls the host every 20 ms for PCM chunks and plays them through a
// `pcm-player` worklet node into a media-stream destination, a copy of whose track gets published.
// Polls are not serialized; samples go to the worklet by transfer.
//
// Every share's sound plays in one audio context, made at the first share and kept, suspended while no
// sound is shared, and a stopped share's player (worklet node and destination) waits there for the next
// share: the engine keeps a closed context alive until the page ends, with its worklet's thread and
// heap, and keeps a player node running for good, so one context or node per share grew the page by
// tens of MiB with every share.
import { invoke } from "../../core/host";
import pcmPlayerUrl from "../worklets/pcmPlayer.worklet.ts?worker&url";
import { PCM_PLAYER_NAME } from "../worklets/pcmRing";
import { parseChunkRecord, type ByteAnswer } from "./records";
import { soundGone } from "./sources";

const POLL_MS = 20;
const RATE = 48000;

interface Player {
  node: AudioWorkletNode;
  dest: MediaStreamAudioDestinationNode;
}

interface SharedContext {
  ctx: AudioContext;
  loaded: Promise<void>;
  /** Players of stopped shares, for the next ones. */
  idle: Player[];
  users: number;
}

let shared: SharedContext | null = null;

/** A player in the shared context (made with its worklet loaded the first time), the context running. */
async function acquirePlayer(): Promise<{ shared: SharedContext; player: Player }> {
  if (!shared || shared.ctx.state === "closed") {
    const ctx = new AudioContext({ sampleRate: RATE });
    shared = { ctx, loaded: ctx.audioWorklet.addModule(pcmPlayerUrl), idle: [], users: 0 };
  }
  const s = shared;
  s.users += 1;
  try {
    await s.loaded;
    const player = s.idle.pop() ?? newPlayer(s.ctx);
    if (s.ctx.state === "suspended") void s.ctx.resume().catch(() => undefined);
    return { shared: s, player };
  } catch (err) {
    s.users -= 1;
    // A context whose worklet did not load is of no use to the next share either.
    if (shared === s && s.users === 0) {
      shared = null;
      void s.ctx.close().catch(() => undefined);
    }
    throw err;
  }
}

function newPlayer(ctx: AudioContext): Player {
  const node = new AudioWorkletNode(ctx, PCM_PLAYER_NAME, { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  const dest = ctx.createMediaStreamDestination();
  dest.channelCount = 2;
  node.connect(dest);
  return { node, dest };
}

/** How long a context without shares runs on, so its players play out what they hold before it is suspended. */
export const DRAIN_MS = 300;

/** Gives a player back; the context is suspended once no share has used it for `DRAIN_MS`. */
function releasePlayer(s: SharedContext, player: Player): void {
  s.users -= 1;
  if (s.ctx.state === "closed") return;
  s.idle.push(player);
  if (s.users === 0) {
    setTimeout(() => {
      if (s.users === 0 && s.ctx.state === "running") void s.ctx.suspend().catch(() => undefined);
    }, DRAIN_MS);
  }
}

export class ScreenAudioPublisher {
  private since = 0;
  private closed = false;
  private busy = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  private constructor(
    readonly sourceId: number,
    private readonly shared: SharedContext,
    private readonly player: Player,
    readonly track: MediaStreamTrack,
    private readonly onEnd: () => void,
  ) {}

  /** Builds the audio graph for a source whose host capture already runs; `onEnd` runs when the sound ends. */
  static async create(sourceId: number, onEnd: () => void): Promise<ScreenAudioPublisher> {
    const { shared: s, player } = await acquirePlayer();
    // The destination's own track stays with the player; each share publishes (and stops) a copy.
    const track = player.dest.stream.getAudioTracks()[0]?.clone();
    if (!track) {
      releasePlayer(s, player);
      throw new Error("Нет звуковой дорожки");
    }
    const pub = new ScreenAudioPublisher(sourceId, s, player, track, onEnd);
    pub.timer = setInterval(() => void pub.poll(), POLL_MS);
    return pub;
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
    if (chunk.samples) this.player.node.port.postMessage(chunk.samples, [chunk.samples.buffer]);
    if (chunk.ended) this.finish();
  }

  private finish(): void {
    this.stop();
    this.onEnd();
  }

  /** Stops polling and the track, gives the player back, and asks the host to stop the capture. */
  stop(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.track.stop();
    releasePlayer(this.shared, this.player);
    void invoke("stop_screen_audio", { sourceId: this.sourceId }).catch(() => undefined);
  }
}
