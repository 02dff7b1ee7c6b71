// Share hints: the sharer learns who draws on each of their screens. Noting a drawer keeps the screen's
// entry alive for 4000 ms; an entry published less than 500 ms ago is only updated silently, so a
// stroke of many messages does not redraw the view for each one. One timer, armed at the earliest end,
// removes expired entries and re-arms for the next.

export const HINT_MS = 4000;
export const HINT_QUIET_MS = 500;

export interface ShareHint {
  identity: string;
  until: number;
}

/** Stream key → who draws there and until when (as last published). */
export type ShareHintView = Readonly<Record<string, ShareHint>>;

interface Entry extends ShareHint {
  publishedAt: number;
}

export class ShareHintBook {
  private readonly entries = new Map<string, Entry>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly now: () => number,
    private readonly publish: (view: ShareHintView) => void,
  ) {}

  note(stream: string, drawer: string): void {
    const t = this.now();
    const entry = this.entries.get(stream);
    if (entry && t - entry.publishedAt < HINT_QUIET_MS) {
      entry.identity = drawer;
      entry.until = t + HINT_MS;
    } else {
      this.entries.set(stream, { identity: drawer, until: t + HINT_MS, publishedAt: t });
      this.republish();
    }
    this.arm();
  }

  /** Forgets every entry and stops the timer. */
  clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.entries.size) return;
    this.entries.clear();
    this.republish();
  }

  private arm(): void {
    if (this.timer !== null || !this.entries.size) return;
    let earliest = Infinity;
    for (const e of this.entries.values()) earliest = Math.min(earliest, e.until);
    this.timer = setTimeout(() => this.expire(), Math.max(0, earliest - this.now()));
  }

  private expire(): void {
    this.timer = null;
    const t = this.now();
    let expired = false;
    for (const [stream, e] of this.entries) {
      if (e.until > t) continue;
      this.entries.delete(stream);
      expired = true;
    }
    if (expired) this.republish();
    this.arm();
  }

  private republish(): void {
    const view: Record<string, ShareHint> = {};
    for (const [stream, e] of this.entries) view[stream] = { identity: e.identity, until: e.until };
    this.publish(view);
  }
}
