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

/** What the pumps of this page did, for the share benchmark to read where frames go. */
export interface PumpCounters {
  /** Ticks that found the previous request still out. */
  busyTicks: number;
  /** Requests answered with nothing new. */
  unchanged: number;
  /** New frames fetched. */
  fetched: number;
  /** Frames the host made that no request saw (the sequence moved on more than once between two). */
  missed: number;
  /** Fetched frames dropped for a newer one while a draw was still running. */
  superseded: number;
  /** Frames drawn into the surface. */
  drawn: number;
  /** Time spent in draws, in ms. */
  drawMs: number;
}

export const pumpCounters: PumpCounters = { busyTicks: 0, unchanged: 0, fetched: 0, missed: 0, superseded: 0, drawn: 0, drawMs: 0 };

export class FramePump {
  private since = 0;
  private busy = false;
  private stopped = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly fetch: FrameFetch,
    private readonly sink: FrameSink,
    private readonly counters: PumpCounters = pumpCounters,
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
    if (this.stopped) return;
    if (this.busy) {
      this.counters.busyTicks++;
      return;
    }
    this.busy = true;
    try {
      const record = parseFrameRecord(await this.fetch(this.since));
      if (this.stopped || !record) return;
      if (!record.frame) {
        this.counters.unchanged++;
        return;
      }
      if (this.since !== 0 && record.seq > this.since + 1) this.counters.missed += record.seq - this.since - 1;
      this.since = record.seq;
      this.counters.fetched++;
      const { width, height, jpeg } = record.frame;
      if (width === 0 || height === 0) return;
      const began = performance.now();
      await this.sink.draw(jpeg, width, height);
      this.counters.drawn++;
      this.counters.drawMs += performance.now() - began;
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
