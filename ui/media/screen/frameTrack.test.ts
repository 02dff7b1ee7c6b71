// The frame-fed share track against a stand-in engine: what is decoded, what is written and when, and
// what is let go.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { browserFrameEngine, FrameTrackSurface, KEEP_ALIVE_MS, type FrameEngine } from "./frameTrack";

interface Frame {
  name: string;
  timestamp: number;
  closed: boolean;
  close(): void;
}
const frame = (name: string, timestamp = 0): Frame => ({ name, timestamp, closed: false, close() { this.closed = true; } });

function rig(opts: { refuseWrites?: boolean } = {}) {
  const written: { name: string; at: number }[] = [];
  const decoded: Frame[] = [];
  const copies: Frame[] = [];
  let decodeGate: Promise<void> = Promise.resolve();
  const writable = new WritableStream<VideoFrame>({
    write(chunk) {
      if (opts.refuseWrites) throw new Error("track ended");
      const f = chunk as unknown as Frame;
      written.push({ name: f.name, at: f.timestamp / 1000 });
      f.close();
    },
  });
  const engine: FrameEngine = {
    generator: () => Object.assign({ kind: "video" }, { writable }) as unknown as MediaStreamTrack & { writable: WritableStream<VideoFrame> },
    decode: async (jpeg) => {
      await decodeGate;
      const f = frame(String.fromCharCode(...jpeg));
      decoded.push(f);
      return f as unknown as VideoFrame;
    },
    restamp: (f, timestamp) => {
      const copy = frame((f as unknown as Frame).name, timestamp);
      copies.push(copy);
      return copy as unknown as VideoFrame;
    },
    now: () => Date.now(),
  };
  return { engine, written, decoded, copies, holdDecode: (p: Promise<void>) => (decodeGate = p) };
}

const bytes = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));

beforeEach(() => vi.useFakeTimers({ now: 10_000 }));
afterEach(() => vi.useRealTimers());

test("each new frame is decoded once and written once; the one before it is let go", async () => {
  const r = rig();
  const s = new FrameTrackSurface(r.engine);
  await s.draw(bytes("a"));
  vi.advanceTimersByTime(40);
  await s.draw(bytes("b"));
  expect(r.written).toEqual([
    { name: "a", at: 10_000 },
    { name: "b", at: 10_040 },
  ]);
  expect(r.decoded.map((f) => [f.name, f.closed])).toEqual([
    ["a", true],
    ["b", false],
  ]);
  s.dispose();
  expect(r.decoded[1]!.closed).toBe(true);
});

test("a still picture is written again only to keep the track alive, without decoding it again", async () => {
  const r = rig();
  const s = new FrameTrackSurface(r.engine);
  await s.draw(bytes("still"));
  await vi.advanceTimersByTimeAsync(KEEP_ALIVE_MS - 1);
  expect(r.written).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(3 * KEEP_ALIVE_MS + 1);
  expect(r.decoded).toHaveLength(1);
  const gaps = r.written.slice(1).map((w, i) => w.at - r.written[i]!.at);
  expect(gaps.length).toBeGreaterThanOrEqual(2);
  for (const gap of gaps) {
    expect(gap).toBeGreaterThanOrEqual(KEEP_ALIVE_MS);
    expect(gap).toBeLessThanOrEqual(1.5 * KEEP_ALIVE_MS);
  }
  // Frames arriving again: no repeat while they come faster than the keep-alive.
  const before = r.written.length;
  for (let i = 0; i < 10; i++) {
    await vi.advanceTimersByTimeAsync(100);
    await s.draw(bytes(`m${i}`));
  }
  expect(r.written.slice(before).map((w) => w.name)).toEqual(Array.from({ length: 10 }, (_, i) => `m${i}`));
  s.dispose();
});

test("after dispose nothing is written: no repeats, and a decode that finishes late lets its frame go", async () => {
  const r = rig();
  const s = new FrameTrackSurface(r.engine);
  await s.draw(bytes("a"));
  let release!: () => void;
  r.holdDecode(new Promise<void>((resolve) => (release = resolve)));
  const late = s.draw(bytes("late"));
  s.dispose();
  release();
  await late;
  await vi.advanceTimersByTimeAsync(4 * KEEP_ALIVE_MS);
  expect(r.written.map((w) => w.name)).toEqual(["a"]);
  expect(r.decoded.every((f) => f.closed)).toBe(true);
});

test("a track that refuses frames gets its copies back closed, and the surface goes on", async () => {
  const r = rig({ refuseWrites: true });
  const s = new FrameTrackSurface(r.engine);
  await s.draw(bytes("a"));
  await s.draw(bytes("b"));
  expect(r.copies.map((c) => c.closed)).toEqual([true, true]);
  s.dispose();
});

test("the frame-fed track is used only where the engine has a track generator and video frames", () => {
  expect(browserFrameEngine()).toBeNull();
  vi.stubGlobal("MediaStreamTrackGenerator", class {});
  expect(browserFrameEngine()).toBeNull();
  vi.stubGlobal("VideoFrame", class {});
  expect(browserFrameEngine()).not.toBeNull();
  vi.unstubAllGlobals();
});
