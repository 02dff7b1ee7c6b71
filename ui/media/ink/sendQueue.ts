// Batching of the local stroke's points: a flush every 33 ms while points wait, at most 48 points per
// message; ending a stroke flushes the rest at once.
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

  constructor(private readonly send: (batch: Batch) => void) {}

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
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flushOne();
      this.schedule();
    }, FLUSH_MS);
  }

  private flushOne(): void {
    if (!this.points.length || this.stream === null) return;
    const points = this.points.splice(0, POINTS_PER_MESSAGE * 2);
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
