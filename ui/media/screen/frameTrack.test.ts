// The frame-fed share track against a stand-in engine: what is decoded, what is written and when, and
// what is let go.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { browserFrameEngine, FrameTrackSurface, KEEP_ALIVE_MS, studioRangeFrame, type FrameEngine } from "./frameTrack";
import { PlaneBuffer, simdStudioRange, toStudioRange, type StudioRange } from "./studioRange";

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

// Full-range values (as a JPEG holds them) and what the encoders expect for them.
const LUMA_CASES = [
  [0, 16],
  [255, 235],
  [128, 126],
  [192, 181],
  [1, 17],
  [254, 234],
] as const;
const CHROMA_CASES = [
  [0, 16],
  [255, 240],
  [128, 128],
  [64, 72],
  [200, 191],
  [127, 127],
] as const;

// Both conversions, each with `length` bytes to work on that start `shift` bytes into their buffer.
const simd = simdStudioRange();
const CONVERSIONS: { name: string; buffer(length: number, shift: number): { bytes: Uint8Array; convert: StudioRange } }[] = [
  { name: "word-wise", buffer: (length, shift) => ({ bytes: new Uint8Array(length + shift).subarray(shift), convert: toStudioRange }) },
  {
    name: "SIMD",
    buffer: (length, shift) => {
      const { memory, convert } = simd!;
      if (memory.buffer.byteLength < length + shift + 64) memory.grow(1);
      // Another place in the memory each time, away from its start.
      return { bytes: new Uint8Array(memory.buffer, 32 + shift, length), convert };
    },
  },
];

test("the engine running the tests has WebAssembly SIMD, so both conversions are checked", () => {
  expect(simd).not.toBeNull();
});

describe.each(CONVERSIONS)("$name conversion", ({ buffer }) => {
  test.each([
    ...LUMA_CASES.map(([from, to]) => ({ plane: "luma", from, to })),
    ...CHROMA_CASES.map(([from, to]) => ({ plane: "chroma", from, to })),
  ])("full-range $plane $from becomes $to", ({ plane, from, to }) => {
    // Long enough for whole blocks of either conversion, at an offset that is not a multiple of four.
    const { bytes, convert } = buffer(53, 1);
    bytes.fill(from);
    convert(bytes, [{ start: 1, end: 52, chroma: plane === "chroma" }]);
    expect([...bytes.subarray(1, 52)]).toEqual(new Array(51).fill(to));
    expect([bytes[0], bytes[52]]).toEqual([from, from]);
  });

  test("every byte value comes out the same wherever it lies, and only the given planes change", () => {
    const rule = (v: number, chroma: boolean) => Math.round(chroma ? 128 + ((v - 128) * 224) / 255 : 16 + (v * 219) / 255);
    for (const shift of [0, 1, 2, 3, 5, 8, 13]) {
      const { bytes, convert } = buffer(3 + 2 * 256 + 1 + 5 + 20, shift);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
      const before = Uint8Array.from(bytes);
      convert(bytes, [
        { start: 3, end: 3 + 256, chroma: false },
        { start: 3 + 256, end: 3 + 512 + 1, chroma: true },
        { start: 3 + 512 + 1 + 5, end: 3 + 512 + 1 + 5 + 7, chroma: true },
      ]);
      bytes.forEach((v, i) => {
        const chroma = (i >= 3 + 256 && i < 3 + 512 + 1) || (i >= 3 + 512 + 1 + 5 && i < 3 + 512 + 1 + 5 + 7);
        const inside = (i >= 3 && i < 3 + 256) || chroma;
        expect(v, `byte ${i}, shifted by ${shift}`).toBe(inside ? rule(before[i]!, chroma) : before[i]);
      });
    }
  });
});

/** A decoded frame as the engine's image decoder hands it out: its bytes and layout are given. */
function decodedFrame(init: { format: string; fullRange: boolean | null; planes: number[][]; width?: number; height?: number }) {
  const data = init.planes.flat();
  let offset = 0;
  const layout = init.planes.map((p) => {
    const l = { offset, stride: p.length };
    offset += p.length;
    return l;
  });
  return {
    format: init.format,
    codedWidth: (init.width ?? 2) + 14,
    codedHeight: (init.height ?? 2) + 6,
    visibleRect: { x: 0, y: 0, width: init.width ?? 2, height: init.height ?? 2 },
    displayWidth: init.width ?? 2,
    displayHeight: init.height ?? 2,
    colorSpace: {
      fullRange: init.fullRange,
      toJSON: () => ({ fullRange: init.fullRange, matrix: "smpte170m", primaries: "bt709", transfer: "iec61966-2-1" }),
    },
    closed: false,
    close() {
      this.closed = true;
    },
    allocationSize: () => data.length,
    copyTo: async (into: Uint8Array) => {
      into.set(data);
      return layout;
    },
  };
}

class BuiltFrame {
  constructor(
    readonly data: Uint8Array,
    readonly init: VideoFrameBufferInit,
  ) {
    this.data = Uint8Array.from(data);
  }
}

test.each([
  {
    name: "I420: Y as luma, U and V as chroma",
    format: "I420",
    planes: [[0, 255, 128, 192], [0], [255]],
    want: [[16, 235, 126, 181], [16], [240]],
  },
  {
    name: "I420A: the alpha plane kept",
    format: "I420A",
    planes: [[0, 255, 0, 255], [64], [200], [0, 255, 0, 255]],
    want: [[16, 235, 16, 235], [72], [191], [0, 255, 0, 255]],
  },
  { name: "NV12: one interleaved chroma plane", format: "NV12", planes: [[255, 0, 0, 255], [0, 255]], want: [[235, 16, 16, 235], [16, 240]] },
  { name: "I420 that does not tell its range", format: "I420", fullRange: null, planes: [[255, 0, 0, 255], [128], [0]], want: [[235, 16, 16, 235], [128], [16]] },
])("a full-range frame is built again in studio range, labelled so: $name", async ({ format, planes, want, fullRange = true }) => {
  vi.stubGlobal("VideoFrame", BuiltFrame);
  const decoded = decodedFrame({ format, fullRange, planes });
  const planeBuffer = new PlaneBuffer();
  // Twice through the same buffer: the second frame's bytes are its own, not the first's.
  await studioRangeFrame(decodedFrame({ format, fullRange: true, planes: planes.map((p) => p.map(() => 77)) }) as unknown as VideoFrame, planeBuffer);
  const built = (await studioRangeFrame(decoded as unknown as VideoFrame, planeBuffer)) as unknown as BuiltFrame;
  vi.unstubAllGlobals();
  expect([...built.data]).toEqual(want.flat());
  expect(built.init).toMatchObject({
    format,
    codedWidth: 2,
    codedHeight: 2,
    colorSpace: { fullRange: false, matrix: "smpte170m", primaries: "bt709", transfer: "iec61966-2-1" },
  });
  expect(decoded.closed).toBe(true);
});

test.each([
  { name: "already studio range", format: "I420", fullRange: false },
  { name: "RGB, which the encoder converts itself", format: "RGBX", fullRange: true },
])("a frame that is $name is passed on untouched", async ({ format, fullRange }) => {
  const decoded = decodedFrame({ format, fullRange, planes: [[0, 255, 0, 255]] });
  expect(await studioRangeFrame(decoded as unknown as VideoFrame, new PlaneBuffer())).toBe(decoded);
  expect(decoded.closed).toBe(false);
});
