// A shared source's picture as a track fed frame by frame: each new JPEG from the host is decoded into
// a `VideoFrame` and written to a `MediaStreamTrackGenerator`, so the published track runs at the rate
// frames arrive, whatever the page itself gets to paint. A still picture is not decoded again; its last
// frame is written once more every `KEEP_ALIVE_MS` so the encoder has something to answer a new
// viewer's key-frame request with.

/** The engine's track generator (Chromium), which the DOM typings do not describe. */
interface TrackGenerator extends MediaStreamTrack {
  readonly writable: WritableStream<VideoFrame>;
}
type TrackGeneratorConstructor = new (init: { kind: "video" }) => TrackGenerator;

export const KEEP_ALIVE_MS = 500;

/** What the surface needs of the engine; the real one unless a test hands in its own. */
export interface FrameEngine {
  generator(): TrackGenerator;
  decode(jpeg: Uint8Array): Promise<VideoFrame>;
  /** A copy of `frame` stamped `timestamp` (µs). */
  restamp(frame: VideoFrame, timestamp: number): VideoFrame;
  now(): number;
}

function trackGeneratorClass(): TrackGeneratorConstructor | undefined {
  return (globalThis as { MediaStreamTrackGenerator?: TrackGeneratorConstructor }).MediaStreamTrackGenerator;
}

// A JPEG's planes are full-range Y'CbCr (0–255), but the engine's encoders take every Y'CbCr frame as
// studio range whatever it is labelled: AV1 viewers saw a window's red of 192 as 219. So the planes are
// brought to studio range first — Y' to 16–235, Cb and Cr to 16–240 around 128 — as the engine's own
// conversion from RGB would give them: v' = round((scale·v + offset) / 255).
const LUMA = { scale: 219, offset: 16 * 255 };
const CHROMA = { scale: 224, offset: 128 * (255 - 224) };

/** The Y'CbCr layouts whose planes are converted: the first plane is luma, the next one or two chroma
 * (an alpha plane after them is left as it is). */
const YUV_FORMATS: ReadonlySet<string> = new Set(["I420", "I420A", "I422", "I444", "NV12"]);

/** One plane of a copied frame: its bytes `[start, end)` and whether it holds chroma. */
export interface PlaneSpan {
  start: number;
  end: number;
  chroma: boolean;
}

/** Maps full-range bytes to studio range in place, four at a time (two 16-bit lanes per pair). */
function rescale(bytes: Uint8Array, start: number, end: number, scale: number, offset: number): void {
  // (x + (x >> 8)) >> 8 with x = scale·v + offset + 128 is round((scale·v + offset) / 255) for every
  // byte v here, and x stays below 2^16 in each lane. The word arithmetic is kept in 32-bit integers
  // (Math.imul, | 0): the lanes' bits are the same, and it runs about twice as fast as in doubles.
  const add = offset + 128;
  const one = (v: number) => {
    const x = scale * v + add;
    return (x + (x >>> 8)) >>> 8;
  };
  let i = start;
  while (i < end && ((bytes.byteOffset + i) & 3) !== 0) bytes[i] = one(bytes[i]!), i++;
  if (i >= end) return;
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset + i, (end - i) >>> 2);
  const lanes = (add * 0x10001) | 0;
  const count = words.length;
  for (let k = 0; k < count; k++) {
    const w = words[k]!;
    let even = (Math.imul(w & 0xff00ff, scale) + lanes) | 0;
    even = (((even + ((even >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
    let odd = (Math.imul((w >>> 8) & 0xff00ff, scale) + lanes) | 0;
    odd = (((odd + ((odd >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
    words[k] = even | (odd << 8);
  }
  for (i += count * 4; i < end; i++) bytes[i] = one(bytes[i]!);
}

/** Brings the given planes of a full-range Y'CbCr frame's bytes to studio range, in place. */
export function toStudioRange(bytes: Uint8Array, planes: readonly PlaneSpan[]): void {
  for (const p of planes) {
    const { scale, offset } = p.chroma ? CHROMA : LUMA;
    rescale(bytes, p.start, p.end, scale, offset);
  }
}

/**
 * Turns a decoded full-range Y'CbCr frame into a studio-range one labelled so, closing `frame`; any
 * other frame (RGB, already studio range) comes back as it is. `scratch` is the buffer to copy into,
 * grown as needed and reused for the next frame (the new frame keeps a copy of its own).
 */
export async function studioRangeFrame(frame: VideoFrame, scratch: { bytes: Uint8Array }): Promise<VideoFrame> {
  const format = frame.format;
  if (!format || !YUV_FORMATS.has(format) || frame.colorSpace.fullRange !== true) return frame;
  // Taken while in use, so that a decode running alongside copies into a buffer of its own.
  let buffer = scratch.bytes;
  scratch.bytes = new Uint8Array(0);
  try {
    const size = frame.allocationSize();
    if (buffer.byteLength < size) buffer = new Uint8Array(size);
    const bytes = buffer.subarray(0, size);
    // The default layout: the visible rectangle's planes one after another.
    const layout = await frame.copyTo(bytes);
    const colourPlanes = Math.min(layout.length, format === "NV12" ? 2 : 3);
    const planes = layout.slice(0, colourPlanes).map((p, i) => ({ start: p.offset, end: layout[i + 1]?.offset ?? size, chroma: i > 0 }));
    toStudioRange(bytes, planes);
    const visible = frame.visibleRect;
    const { fullRange: _full, matrix, ...colour } = frame.colorSpace.toJSON();
    return new VideoFrame(bytes, {
      format,
      codedWidth: visible?.width ?? frame.codedWidth,
      codedHeight: visible?.height ?? frame.codedHeight,
      displayWidth: frame.displayWidth,
      displayHeight: frame.displayHeight,
      timestamp: 0,
      layout,
      colorSpace: { ...colour, matrix: matrix ?? "smpte170m", fullRange: false },
    });
  } finally {
    frame.close();
    scratch.bytes = buffer;
  }
}

let imageDecoderTakesJpeg: Promise<boolean> | null = null;

/**
 * Decodes with the image decoder, whose frames come straight from the JPEG's own planes (brought to
 * studio range, see above), or through an image bitmap where the engine's image decoder does not
 * take JPEG (from RGB the encoder converts by itself).
 */
function jpegDecoder(): (jpeg: Uint8Array) => Promise<VideoFrame> {
  const scratch = { bytes: new Uint8Array(0) };
  return async (jpeg) => {
    imageDecoderTakesJpeg ??= typeof ImageDecoder === "undefined" ? Promise.resolve(false) : ImageDecoder.isTypeSupported("image/jpeg").catch(() => false);
    if (await imageDecoderTakesJpeg) {
      const decoder = new ImageDecoder({ data: jpeg, type: "image/jpeg" });
      let image: VideoFrame;
      try {
        image = (await decoder.decode()).image;
      } finally {
        decoder.close();
      }
      return studioRangeFrame(image, scratch);
    }
    const bitmap = await createImageBitmap(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
    try {
      return new VideoFrame(bitmap, { timestamp: 0 });
    } finally {
      bitmap.close();
    }
  };
}

/** The engine's own pieces, or null where it lacks a track generator or `VideoFrame`. */
export function browserFrameEngine(): FrameEngine | null {
  const Generator = trackGeneratorClass();
  if (!Generator || typeof VideoFrame === "undefined") return null;
  return {
    generator: () => new Generator({ kind: "video" }),
    decode: jpegDecoder(),
    restamp: (frame, timestamp) => new VideoFrame(frame, { timestamp }),
    now: () => performance.now(),
  };
}

export class FrameTrackSurface {
  readonly media: MediaStreamTrack;
  private readonly writer: WritableStreamDefaultWriter<VideoFrame>;
  private last: VideoFrame | null = null;
  private lastWritten = 0;
  private writing = false;
  private disposed = false;
  private readonly timer: ReturnType<typeof setInterval>;

  constructor(private readonly engine: FrameEngine) {
    const generator = engine.generator();
    this.media = generator;
    this.writer = generator.writable.getWriter();
    this.timer = setInterval(() => void this.keepAlive(), KEEP_ALIVE_MS / 2);
  }

  /** Decodes one frame and writes it into the track; resolves once the track has taken it. */
  async draw(jpeg: Uint8Array): Promise<void> {
    const frame = await this.engine.decode(jpeg);
    if (this.disposed) {
      frame.close();
      return;
    }
    this.last?.close();
    this.last = frame;
    await this.write(frame);
  }

  /** Stops the repeats and lets go of the last frame; the track itself is stopped by its owner. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    clearInterval(this.timer);
    this.last?.close();
    this.last = null;
    this.writer.releaseLock();
  }

  private async keepAlive(): Promise<void> {
    if (this.disposed || this.writing || !this.last || this.engine.now() - this.lastWritten < KEEP_ALIVE_MS) return;
    await this.write(this.last);
  }

  private async write(frame: VideoFrame): Promise<void> {
    const now = this.engine.now();
    const copy = this.engine.restamp(frame, Math.round(now * 1000));
    this.lastWritten = now;
    this.writing = true;
    try {
      // The track takes the copy and closes it once its sinks have it.
      await this.writer.write(copy);
    } catch {
      // A stopped track refuses frames; its owner is tearing the share down.
      copy.close();
    } finally {
      this.writing = false;
    }
  }
}
