// The sound poll of a shared source against a fake host and a stand-in audio graph, on fake timers.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

type Answer = number[] | { error: string };
const asked: { command: string; args: Record<string, unknown> }[] = [];
let answer: Answer = [1, 0, 0, 0];
vi.mock("../../core/host", () => ({
  invoke: async (command: string, args: Record<string, unknown> = {}) => {
    asked.push({ command, args });
    if (command !== "screen_audio_chunk") return null;
    if (!Array.isArray(answer)) throw answer.error;
    return answer;
  },
}));
vi.mock("../worklets/pcmPlayer.worklet.ts?worker&url", () => ({ default: "pcm-player.js" }));

const played: number[][] = [];
/** What the audio graph went through: contexts and player nodes made, suspends and closes, tracks stopped. */
const graph = { contexts: 0, nodes: 0, suspended: 0, closed: 0, stopped: 0 };
class FakeContext {
  state = "running";
  audioWorklet = { addModule: async () => undefined };
  constructor() {
    graph.contexts += 1;
  }
  createMediaStreamDestination() {
    const track = { stop: () => undefined, clone: () => ({ stop: () => void (graph.stopped += 1) }) };
    return { channelCount: 0, stream: { getAudioTracks: () => [track] } };
  }
  resume = async () => {
    this.state = "running";
  };
  suspend = async () => {
    graph.suspended += 1;
    this.state = "suspended";
  };
  close = async () => {
    graph.closed += 1;
    this.state = "closed";
  };
}
class FakeNode {
  port = { postMessage: (samples: Float32Array) => void played.push([...samples]) };
  constructor() {
    graph.nodes += 1;
  }
  connect() {}
}

const { DRAIN_MS, ScreenAudioPublisher } = await import("./screenAudioPublisher");

/** A chunk record: sequence, 48 000 Hz, two channels, the flags, then the samples. */
function chunk(seq: number, flags: number, samples: number[]): number[] {
  const view = new DataView(new ArrayBuffer(12 + samples.length * 4));
  view.setUint32(0, seq, true);
  view.setUint32(4, 48000, true);
  view.setUint16(8, 2, true);
  view.setUint16(10, flags, true);
  samples.forEach((v, i) => view.setFloat32(12 + i * 4, v, true));
  return [...new Uint8Array(view.buffer)];
}

const polls = () => asked.filter((c) => c.command === "screen_audio_chunk");

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("AudioWorkletNode", FakeNode);
  asked.length = 0;
  played.length = 0;
  Object.assign(graph, { contexts: 0, nodes: 0, suspended: 0, closed: 0, stopped: 0 });
  answer = [1, 0, 0, 0];
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("screen sound poll", () => {
  test("asks the host every 20 ms, passing on the last sequence number", async () => {
    const pub = await ScreenAudioPublisher.create(9, () => undefined);
    await vi.advanceTimersByTimeAsync(19);
    expect(polls()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toHaveLength(1);
    answer = chunk(5, 0, [0.5, -0.5]);
    await vi.advanceTimersByTimeAsync(20);
    expect(played).toEqual([[0.5, -0.5]]);
    answer = [5, 0, 0, 0];
    await vi.advanceTimersByTimeAsync(20);
    expect(polls().map((c) => c.args)).toEqual([
      { sourceId: 9, since: 0 },
      { sourceId: 9, since: 1 },
      { sourceId: 9, since: 5 },
    ]);
    expect(played).toEqual([[0.5, -0.5]]);
    pub.stop();
  });

  test.each([
    ["a chunk with the end flag", chunk(2, 1, []), true],
    ["the source closed", { error: "SOURCE_CLOSED" }, true],
    ["no capture running", { error: "Захват звука не запущен" }, true],
    ["any other failure", { error: "устройство занято" }, false],
  ] as const)("%s", async (_n, reply, ends) => {
    answer = Array.isArray(reply) ? [...reply] : reply;
    let ended = 0;
    const pub = await ScreenAudioPublisher.create(9, () => (ended += 1));
    await vi.advanceTimersByTimeAsync(100);
    expect(ended).toBe(ends ? 1 : 0);
    expect(polls().length).toBe(ends ? 1 : 5);
    expect(asked.some((c) => c.command === "stop_screen_audio")).toBe(ends);
    pub.stop();
  });
});

// The engine keeps closed contexts and running worklet nodes until the page ends: shares play in the
// call's context and reuse their players.
describe("the shared audio graph", () => {
  /** The modules afresh: no context made yet. */
  async function fresh() {
    vi.resetModules();
    const { ScreenAudioPublisher: Publisher } = await import("./screenAudioPublisher");
    const { callAudioContext } = await import("../../core/sharedAudioContext");
    return { Publisher, call: callAudioContext };
  }

  test("shares one after another use one context and one player; it is suspended, never closed, once sound ends", async () => {
    const { Publisher } = await fresh();
    for (let share = 0; share < 3; share++) {
      const pub = await Publisher.create(9, () => undefined);
      await vi.advanceTimersByTimeAsync(100);
      pub.stop();
      await vi.advanceTimersByTimeAsync(DRAIN_MS - 1);
      expect(graph.suspended).toBe(share);
      await vi.advanceTimersByTimeAsync(1);
      expect(graph.suspended).toBe(share + 1);
    }
    expect(graph.contexts).toBe(1);
    expect(graph.nodes).toBe(1);
    expect(graph.closed).toBe(0);
    expect(graph.stopped).toBe(3);
  });

  test("two shares at once get a player each, and the context runs while either does", async () => {
    const { Publisher } = await fresh();
    const a = await Publisher.create(1, () => undefined);
    const b = await Publisher.create(2, () => undefined);
    a.stop();
    await vi.advanceTimersByTimeAsync(DRAIN_MS * 2);
    expect(graph.suspended).toBe(0);
    const c = await Publisher.create(3, () => undefined);
    b.stop();
    c.stop();
    await vi.advanceTimersByTimeAsync(DRAIN_MS);
    expect(graph.suspended).toBe(1);
    // a's player went to c.
    expect(graph.contexts).toBe(1);
    expect(graph.nodes).toBe(2);
  });

  test("a share in a call plays in the call's context and leaves it running for the call", async () => {
    const { Publisher, call } = await fresh();
    const room = {};
    const callContext = call.hold(room);
    const pub = await Publisher.create(9, () => undefined);
    expect(graph.contexts).toBe(1);
    pub.stop();
    await vi.advanceTimersByTimeAsync(DRAIN_MS * 2);
    expect(graph.suspended).toBe(0);
    expect(callContext.state).toBe("running");
    call.release(room);
    expect(graph.suspended).toBe(1);
  });
});
