// A shared source's picture as a track fed frame by frame: each new JPEG from the host is decoded into
// a `VideoFrame` and written to a `MediaStreamTrackGenerator`, so the published track runs at the rate
// frames arrive, whatever the page itself gets to paint. A still picture is not decoded again; its last
// frame is written once more every `KEEP_ALIVE_MS` so the encoder has something to answer a new
// viewer's key-frame request with.

import { PlaneBuffer } from "./studioRange";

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

// A JPEG's planes are full-range Y'CbCr, but the engine's encoders take every Y'CbCr frame as studio
// range whatever it is labelled: AV1 viewers saw a window's red of 192 as 219. So the planes are brought
// to studio range before they go into the track (`studioRange.ts`).

/** The Y'CbCr layouts whose planes are converted: the first plane is luma, the next one or two chroma
 * (an alpha plane after them is left as it is). */
const YUV_FORMATS: ReadonlySet<string> = new Set(["I420", "I420A", "I422", "I444", "NV12"]);

/**
 * Turns a decoded JPEG's Y'CbCr frame into a studio-range one labelled so, closing `frame`; any other
 * frame (RGB, or one that says it is studio range already) comes back as it is. A JPEG's planes are full
 * range, so a frame that does not tell its range is taken as full range.
 */
export async function studioRangeFrame(frame: VideoFrame, planeBuffer: PlaneBuffer): Promise<VideoFrame> {
  const format = frame.format;
  if (!format || !YUV_FORMATS.has(format) || frame.colorSpace.fullRange === false) return frame;
  try {
    const size = frame.allocationSize();
    const { bytes, convert } = planeBuffer.take(size);
    try {
      // The default layout: the visible rectangle's planes one after another.
      const layout = await frame.copyTo(bytes);
      const colourPlanes = Math.min(layout.length, format === "NV12" ? 2 : 3);
      convert(bytes, layout.slice(0, colourPlanes).map((p, i) => ({ start: p.offset, end: layout[i + 1]?.offset ?? size, chroma: i > 0 })));
      const visible = frame.visibleRect;
      const { fullRange: _full, matrix, ...colour } = frame.colorSpace.toJSON();
      // The new frame keeps a copy of its own: the buffer is free again once it is made.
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
      planeBuffer.release();
    }
  } finally {
    frame.close();
  }
}

let imageDecoderTakesJpeg: Promise<boolean> | null = null;

/**
 * Decodes with the image decoder, whose frames come straight from the JPEG's own planes (brought to
 * studio range, see above), or through an image bitmap where the engine's image decoder does not
 * take JPEG (from RGB the encoder converts by itself).
 */
function jpegDecoder(): (jpeg: Uint8Array) => Promise<VideoFrame> {
  const planeBuffer = new PlaneBuffer();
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
      return studioRangeFrame(image, planeBuffer);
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
