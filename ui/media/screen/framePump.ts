// The frame pump of one shared source: every period it asks the host for the newest frame (never two
// requests in flight), and hands a new JPEG to the drawer. A "SOURCE_CLOSED" failure stops it and reports
// the end; any other failure is ignored and the next tick asks again.
import { parseFrameRecord, type ByteAnswer } from "./records";

export interface FrameSink {
  /** Draws one frame; resolves when the picture is on the canvas. */
  draw(jpeg: Uint8Array, width: number, height: number): Promise<void>;
  /** The source is gone (called once, after the pump stopped). */
  closed(): void;
}

export type FrameFetch = (since: number) => Promise<ByteAnswer>;

export class FramePump {
  private since = 0;
  private busy = false;
  private stopped = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly fetch: FrameFetch,
    private readonly sink: FrameSink,
  ) {}

  start(periodMs: number): void {
    this.timer = setInterval(() => void this.tick(), periodMs);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  get running(): boolean {
    return !this.stopped;
  }

  async tick(): Promise<void> {
    if (this.busy || this.stopped) return;
    this.busy = true;
    try {
      const record = parseFrameRecord(await this.fetch(this.since));
      if (this.stopped || !record?.frame) return;
      this.since = record.seq;
      const { width, height, jpeg } = record.frame;
      if (width === 0 || height === 0) return;
      await this.sink.draw(jpeg, width, height);
    } catch (err) {
      if (String(err instanceof Error ? err.message : err).includes("SOURCE_CLOSED") && !this.stopped) {
        this.stop();
        queueMicrotask(() => this.sink.closed());
      }
    } finally {
      this.busy = false;
    }
  }
}
