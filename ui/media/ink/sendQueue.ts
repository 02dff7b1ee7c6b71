// Batching of the local stroke's points: at most one message per 33 ms while a stroke is drawn, at
// most 48 points per message; ending a stroke flushes the rest at once. A point that finds the last
// message 33 ms or more behind goes out at once (the first point of a stroke among them), so a stroke
// starts on everyone's screen without waiting out a batch.
import { POINTS_PER_MESSAGE } from "./wire";

export const FLUSH_MS = 33;

export interface Batch {
  stream: string;
  stroke: number;
  /** Flat x, y fractions. */
  points: number[];
}

export class InkSendQueue {
  private points: number[] = [];
  private stream: string | null = null;
  private stroke = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastSentAt = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly send: (batch: Batch) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get queueStream(): string | null {
    return this.stream;
  }

  push(stream: string, stroke: number, x: number, y: number): void {
    if (this.points.length && (this.stream !== stream || this.stroke !== stroke)) this.flushAll();
    this.stream = stream;
    this.stroke = stroke;
    this.points.push(x, y);
    this.schedule();
  }

  private schedule(): void {
    if (this.timer !== null || !this.points.length) return;
    let wait = this.lastSentAt + FLUSH_MS - this.now();
    if (wait <= 0) {
      this.flushOne();
      if (!this.points.length) return;
      wait = FLUSH_MS;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flushOne();
      this.schedule();
    }, wait);
  }

  private flushOne(): void {
    if (!this.points.length || this.stream === null) return;
    const points = this.points.splice(0, POINTS_PER_MESSAGE * 2);
    this.lastSentAt = this.now();
    this.send({ stream: this.stream, stroke: this.stroke, points });
  }

  /** Sends everything queued now. */
  flushAll(): void {
    this.cancelTimer();
    while (this.points.length) this.flushOne();
  }

  /** Forgets queued points without sending. */
  drop(): void {
    this.cancelTimer();
    this.points = [];
    this.stream = null;
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
