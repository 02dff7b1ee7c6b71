import { afterEach, describe, expect, test, vi } from "vitest";
import { CUES } from "./cues";
import { MemoryStorage } from "./testing/memoryStorage";

/** Records what a cue does to its audio context; oscillators end when the test says so. */
class FakeContext {
  static made: FakeContext[] = [];
  state: "running" | "suspended" = "running";
  currentTime = 0;
  destination = {};
  oscillators: { onended: (() => void) | null }[] = [];
  calls: string[] = [];
  constructor() {
    FakeContext.made.push(this);
  }
  suspend() {
    this.calls.push("suspend");
    this.state = "suspended";
    return Promise.resolve();
  }
  resume() {
    this.calls.push("resume");
    this.state = "running";
    return Promise.resolve();
  }
  createOscillator() {
    const osc = { type: "", frequency: { value: 0 }, onended: null, connect: (n: unknown) => n, disconnect() {}, start() {}, stop() {} };
    this.oscillators.push(osc);
    return osc;
  }
  createGain() {
    const ramp = () => {};
    return { gain: { setValueAtTime: ramp, exponentialRampToValueAtTime: ramp }, connect: (n: unknown) => n, disconnect() {} };
  }
  endAll() {
    for (const o of this.oscillators.splice(0)) o.onended?.();
  }
}

async function load() {
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.stubGlobal("AudioContext", FakeContext);
  FakeContext.made = [];
  vi.resetModules();
  return import("./sounds");
}

afterEach(() => vi.unstubAllGlobals());

describe("cue context", () => {
  test("stays running until the last tone of every cue ends, then is suspended", async () => {
    const { playCue } = await load();
    playCue("self-join");
    const ctx = FakeContext.made[0]!;
    expect(ctx.oscillators.length).toBe(CUES["self-join"].tones.length);
    const first = ctx.oscillators.slice();
    playCue("mute");
    for (const o of first) o.onended?.();
    expect(ctx.calls).toEqual([]);
    ctx.endAll();
    expect(ctx.calls).toEqual(["suspend"]);
  });

  test("the next cue resumes the same context and plays", async () => {
    const { playCue } = await load();
    playCue("message");
    const ctx = FakeContext.made[0]!;
    ctx.endAll();
    playCue("join");
    expect(FakeContext.made.length).toBe(1);
    expect(ctx.calls).toEqual(["suspend", "resume"]);
    expect(ctx.oscillators.length).toBe(CUES.join.tones.length);
    ctx.endAll();
    expect(ctx.calls).toEqual(["suspend", "resume", "suspend"]);
  });

  test("cues play in the page's shared context, which a call holding it keeps running", async () => {
    const { playCue } = await load();
    const { callAudioContext } = await import("./sharedAudioContext");
    const room = {};
    const callContext = callAudioContext.hold(room);
    playCue("join");
    const ctx = FakeContext.made[0]!;
    expect(FakeContext.made).toEqual([callContext]);
    ctx.endAll();
    expect(ctx.calls).toEqual([]);
    callAudioContext.release(room);
    expect(ctx.calls).toEqual(["suspend"]);
  });
});
