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

/**
 * Decodes through an image bitmap. The image decoder would hand out frames straight from the JPEG's
 * own (full-range) planes, but the AV1 encoder does not carry their colour right: viewers saw
 * saturated colours shifted by a tenth of the range (a red of 192 shown as 219). From RGB the encoder
 * converts itself, and colours arrive as they were.
 */
async function decodeJpeg(jpeg: Uint8Array): Promise<VideoFrame> {
  const bitmap = await createImageBitmap(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
  try {
    return new VideoFrame(bitmap, { timestamp: 0 });
  } finally {
    bitmap.close();
  }
}

/** The engine's own pieces, or null where it lacks a track generator or `VideoFrame`. */
export function browserFrameEngine(): FrameEngine | null {
  const Generator = trackGeneratorClass();
  if (!Generator || typeof VideoFrame === "undefined") return null;
  return {
    generator: () => new Generator({ kind: "video" }),
    decode: decodeJpeg,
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
