// The sound of one shared source: polls the host every 20 ms for PCM chunks and plays them through a
// `pcm-player` worklet node into a media-stream destination, a copy of whose track gets published.
// One poll at a time; samples go to the worklet by transfer.
//
// Share sound plays in the call's audio context (the one the microphone pipeline and the remote sound's
// mix render in), held while a share plays: the engine keeps a closed context alive until the page ends,
// with its worklet's thread and heap, and every context of its own costs an audio rendering thread and
// an output stream, so a context per share (or one for shares beside the call's) kept tens of MiB for
// good. A player node, once made, runs as long as its context, so a stopped share's player (worklet
// node and destination) waits for the next share in the same context.
import { invoke } from "../../core/host";
import { callAudioContext, type SharedAudioContext } from "../../core/sharedAudioContext";
import pcmPlayerUrl from "../worklets/pcmPlayer.worklet.ts?worker&url";
import { PCM_PLAYER_NAME } from "../worklets/pcmRing";
import { parseChunkRecord, type ByteAnswer } from "./records";
import { soundGone } from "./sources";

const POLL_MS = 20;

interface Player {
  node: AudioWorkletNode;
  dest: MediaStreamAudioDestinationNode;
}

/** What one context holds for shares: the player's module (added once per context) and stopped shares' players. */
interface ContextPlayers {
  loaded: Promise<void>;
  idle: Player[];
}

const players = new WeakMap<BaseAudioContext, ContextPlayers>();

/** A player in the held context, made with its worklet loaded the first time. */
async function acquirePlayer(ctx: AudioContext): Promise<{ own: ContextPlayers; player: Player }> {
  let own = players.get(ctx);
  if (!own) {
    own = { loaded: ctx.audioWorklet.addModule(pcmPlayerUrl), idle: [] };
    players.set(ctx, own);
  }
  const current = own;
  try {
    await current.loaded;
  } catch (err) {
    // A module that did not load is asked for again by the next share.
    if (players.get(ctx) === current) players.delete(ctx);
    throw err;
  }
  return { own: current, player: current.idle.pop() ?? newPlayer(ctx) };
}

function newPlayer(ctx: AudioContext): Player {
  const node = new AudioWorkletNode(ctx, PCM_PLAYER_NAME, { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
  const dest = ctx.createMediaStreamDestination();
  dest.channelCount = 2;
  node.connect(dest);
  return { node, dest };
}

/** How long a stopped share still holds the context, so its player plays out what it holds before the next share. */
export const DRAIN_MS = 300;

export class ScreenAudioPublisher {
  private since = 0;
  private closed = false;
  private busy = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  private constructor(
    readonly sourceId: number,
    private readonly contexts: SharedAudioContext,
    private readonly own: ContextPlayers,
    private readonly player: Player,
    readonly track: MediaStreamTrack,
    private readonly onEnd: () => void,
    private readonly holder: object,
  ) {}

  /** Builds the audio graph for a source whose host capture already runs; `onEnd` runs when the sound ends. */
  static async create(sourceId: number, onEnd: () => void, contexts: SharedAudioContext = callAudioContext): Promise<ScreenAudioPublisher> {
    const holder = {};
    const ctx = contexts.hold(holder);
    let made: { own: ContextPlayers; player: Player };
    try {
      made = await acquirePlayer(ctx);
    } catch (err) {
      contexts.release(holder);
      throw err;
    }
    const { own, player } = made;
    // The destination's own track stays with the player; each share publishes (and stops) a copy.
    const track = player.dest.stream.getAudioTracks()[0]?.clone();
    if (!track) {
      own.idle.push(player);
      contexts.release(holder);
      throw new Error("Нет звуковой дорожки");
    }
    const pub = new ScreenAudioPublisher(sourceId, contexts, own, player, track, onEnd, holder);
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
    setTimeout(() => {
      this.own.idle.push(this.player);
      this.contexts.release(this.holder);
    }, DRAIN_MS);
    void invoke("stop_screen_audio", { sourceId: this.sourceId }).catch(() => undefined);
  }
}
