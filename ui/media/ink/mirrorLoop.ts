// What drives the host mirror while the ink animation runs: timers, not animation frames. A hidden or
// minimised window gets no animation frames at all, and sharers often put the program away while they
// show something else; with frames the ink would never reach their desktop, or stay on it for good.
import { SYNC_MIN_MS } from "./hostMirror";

export interface MirrorLoopDeps {
  now(): number;
  /** Whether the ink animation still has anything to show (strokes alive, or drawing armed). */
  shouldAnimate(now: number): boolean;
  /** One sync of the mirror (it keeps to its own 32 ms limit). */
  tick(now: number): void;
  /** The animation ended on its own: overlays hidden, the controller told. */
  settle(): void;
  hideAll(): void;
}

export class MirrorLoop {
  private running = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: MirrorLoopDeps) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.after(0);
  }

  /** The animation was stopped from outside: every overlay goes. */
  stop(): void {
    this.running = false;
    this.cancel();
    this.deps.hideAll();
  }

  private step(): void {
    this.timer = null;
    const now = this.deps.now();
    if (!this.deps.shouldAnimate(now)) {
      this.running = false;
      this.deps.hideAll();
      this.deps.settle();
      return;
    }
    this.deps.tick(now);
    this.after(SYNC_MIN_MS);
  }

  private after(ms: number): void {
    this.timer = setTimeout(() => this.step(), ms);
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
