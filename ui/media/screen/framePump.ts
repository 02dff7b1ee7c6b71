// The frame pump of one shared source: a chain of requests, one out at a time, each asking the host for
// the frame after the last one seen and held by the host until that frame is made (or its wait runs
// out). A new JPEG is drawn before the next request goes, so a draw never competes with an answer
// coming in and the next request finds the newest frame. A "SOURCE_CLOSED" failure stops the pump and
// reports the end; after any other failure, or an answer with nothing new, the next request waits
// until a period has passed since the last one.
import { parseFrameRecord, type ByteAnswer } from "./records";

export interface FrameSink {
  /** Draws one frame; resolves when the picture is on the canvas. */
  draw(jpeg: Uint8Array, width: number, height: number): Promise<void>;
  /** The source is gone (called once, after the pump stopped). */
  closed(): void;
}

/** Asks the host for the frame after `since`; the host may hold the answer up to `waitMs` for it. */
export type FrameFetch = (since: number, waitMs: number) => Promise<ByteAnswer>;

/** How long one request may wait in the host for the next frame (the host caps it at the same). */
export const FRAME_WAIT_MS = 100;

/** What the pumps of this page did, for the share benchmark to read where frames go. */
export interface PumpCounters {
  /** Requests made. */
  asked: number;
  /** Requests answered with nothing new. */
  unchanged: number;
  /** New frames fetched. */
  fetched: number;
  /** Frames the host made that no request saw (the sequence moved on more than once between two). */
  missed: number;
  /** Frames drawn into the surface. */
  drawn: number;
  /** Time spent in draws, in ms. */
  drawMs: number;
}

export const pumpCounters: PumpCounters = { asked: 0, unchanged: 0, fetched: 0, missed: 0, drawn: 0, drawMs: 0 };

export interface PumpClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realClock: PumpClock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export class FramePump {
  private since = 0;
  private stopped = false;
  private looping = false;

  constructor(
    private readonly fetch: FrameFetch,
    private readonly sink: FrameSink,
    private readonly counters: PumpCounters = pumpCounters,
    private readonly clock: PumpClock = realClock,
  ) {}

  /** Starts the requests: each one as soon as the previous frame is drawn (the host holds it until the
   *  next frame), but no more than one a period while nothing new comes or requests fail. */
  start(periodMs: number, waitMs: number = FRAME_WAIT_MS): void {
    if (this.looping || this.stopped) return;
    this.looping = true;
    void this.loop(periodMs, waitMs);
  }

  stop(): void {
    this.stopped = true;
  }

  get running(): boolean {
    return !this.stopped;
  }

  private async loop(periodMs: number, waitMs: number): Promise<void> {
    while (!this.stopped) {
      const began = this.clock.now();
      const fresh = await this.ask(waitMs);
      const rest = periodMs - (this.clock.now() - began);
      if (!fresh && rest > 0 && !this.stopped) await this.clock.sleep(rest);
    }
  }

  /** One request, and the draw of what it brought. True when it brought a new frame. */
  private async ask(waitMs: number): Promise<boolean> {
    if (this.stopped) return false;
    this.counters.asked++;
    try {
      const record = parseFrameRecord(await this.fetch(this.since, waitMs));
      if (this.stopped || !record) return false;
      if (!record.frame) {
        this.counters.unchanged++;
        return false;
      }
      if (this.since !== 0 && record.seq > this.since + 1) this.counters.missed += record.seq - this.since - 1;
      this.since = record.seq;
      this.counters.fetched++;
      const { width, height, jpeg } = record.frame;
      if (width === 0 || height === 0) return true;
      const began = this.clock.now();
      await this.sink.draw(jpeg, width, height);
      this.counters.drawn++;
      this.counters.drawMs += this.clock.now() - began;
      return true;
    } catch (err) {
      if (String(err instanceof Error ? err.message : err).includes("SOURCE_CLOSED") && !this.stopped) {
        this.stop();
        queueMicrotask(() => this.sink.closed());
      }
      return false;
    }
  }
}
