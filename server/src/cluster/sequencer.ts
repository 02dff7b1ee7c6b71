// Puts a channel's events back in the order their commits numbered them. Instances publish after
// their own commit, so a message numbered n on one instance can reach the bus after n + 1 from
// another. Messages carry their number in the channel (1, 2, 3…; a deleted message keeps its number)
// and are let out one after the other; an event about a message (an edit, a deletion, a reaction)
// waits until that message is out. A number that does not come within GAP_WAIT_MS (its instance died
// between commit and publish) is given up: what waited behind it goes out in order.
//
// A channel is followed from the first of its events this instance sees; the lists are in memory
// only and tiny (a number and what waits, per channel).

export const GAP_WAIT_MS = 1_000;

export interface Ordered<T> {
  channel: string;
  /** The message's own number (a new message), or the number of the message the event is about. */
  seq: number;
  kind: "message" | "about";
  item: T;
}

interface Track<T> {
  last: number;
  held: Map<number, T[]>;
  waiting: Array<{ after: number; item: T }>;
  timer: NodeJS.Timeout | null;
}

export class ChannelSequencer<T> {
  private readonly tracks = new Map<string, Track<T>>();

  constructor(
    private readonly release: (item: T) => void,
    private readonly gapWaitMs = GAP_WAIT_MS,
  ) {}

  push(e: Ordered<T>): void {
    let t = this.tracks.get(e.channel);
    if (!t) {
      if (e.kind === "about") return this.release(e.item);
      this.tracks.set(e.channel, (t = { last: e.seq - 1, held: new Map(), waiting: [], timer: null }));
    }
    if (e.kind === "about") {
      if (e.seq <= t.last) this.release(e.item);
      else {
        t.waiting.push({ after: e.seq, item: e.item });
        this.arm(t);
      }
      return;
    }
    if (e.seq <= t.last) {
      this.release(e.item); // a number already passed (given up on): late, but not lost
      return;
    }
    const list = t.held.get(e.seq);
    if (list) list.push(e.item);
    else t.held.set(e.seq, [e.item]);
    this.drain(t, false);
    if (t.held.size > 0 || t.waiting.length > 0) this.arm(t);
  }

  /** The channel is gone: nothing of it is waited for any more. */
  forget(channel: string): void {
    const t = this.tracks.get(channel);
    if (!t) return;
    this.drain(t, true);
    this.tracks.delete(channel);
  }

  close(): void {
    for (const t of this.tracks.values()) if (t.timer) clearTimeout(t.timer);
    this.tracks.clear();
  }

  private arm(t: Track<T>): void {
    if (t.timer) return;
    t.timer = setTimeout(() => {
      t.timer = null;
      this.drain(t, true);
    }, this.gapWaitMs);
    t.timer.unref();
  }

  /** Lets out what is next in order; `giveUp`: past every missing number too. */
  private drain(t: Track<T>, giveUp: boolean): void {
    for (;;) {
      const ready = t.waiting.filter((w) => w.after <= t.last);
      if (ready.length > 0) {
        t.waiting = t.waiting.filter((w) => w.after > t.last);
        for (const w of ready) this.release(w.item);
      }
      const list = t.held.get(t.last + 1);
      if (list) {
        t.held.delete(t.last + 1);
        t.last++;
        for (const item of list) this.release(item);
        continue;
      }
      if (!giveUp) break;
      const next = Math.min(...t.held.keys(), ...t.waiting.map((w) => w.after));
      if (!Number.isFinite(next)) break;
      t.last = t.held.has(next) ? next - 1 : next;
    }
    if (t.held.size === 0 && t.waiting.length === 0 && t.timer) {
      clearTimeout(t.timer);
      t.timer = null;
    }
  }
}
