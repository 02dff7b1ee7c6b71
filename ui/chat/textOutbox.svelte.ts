// Text messages on their way: each goes out with a key of its own, so a retry whose first try arrived
// is answered with that message instead of posting it twice. One queue for every channel, one message
// at a time in the order written. While the server cannot be reached a message waits ("ожидает
// отправки") and goes out by itself when the connection is back or on the retry schedule; the user may
// cancel a waiting message. A message the server refuses stays with the server's words, to retry or
// drop.
import { ApiError } from "../core/apiError";
import { backoffDelay } from "../core/backoff";

export type OutboxStatus = "sending" | "waiting" | "error";

export interface OutboxItem {
  /** Also the key the server knows the message by. */
  key: string;
  channelId: string;
  text: string;
  status: OutboxStatus;
  /** Why the server refused it (status "error"). */
  error?: string;
}

export interface OutboxDeps {
  post(channelId: string, text: string, key: string): Promise<unknown>;
  /** Resolves after `ms`, or earlier when `resume` is called. */
  wait(ms: number, resumed: Promise<void>): Promise<void>;
  newId(): string;
  error(text: string): void;
}

/** A failure worth retrying by itself: no answer at all, a server error, or "too often". */
export function isTransient(err: unknown): boolean {
  if (!(err instanceof ApiError)) return true;
  return err.status === 0 || err.status === 429 || err.status >= 500;
}

export class TextOutbox {
  items: OutboxItem[] = $state([]);
  private running = false;
  private wake: (() => void) | null = null;
  private generation = 0;

  constructor(private readonly deps: OutboxDeps) {}

  /** Queues one message (or the parts of a long one, in order) and starts sending. */
  send(channelId: string, ...texts: string[]): void {
    for (const text of texts) this.items.push({ key: this.deps.newId(), channelId, text, status: "waiting" });
    void this.pump();
  }

  forChannel(channelId: string): OutboxItem[] {
    return this.items.filter((it) => it.channelId === channelId);
  }

  /** The connection is back: waiting messages go now instead of at their next retry. */
  resume(): void {
    this.wake?.();
  }

  /** Drops a waiting or refused message; one already being sent cannot be called back. */
  cancel(key: string): void {
    const it = this.items.find((x) => x.key === key);
    if (!it || it.status === "sending") return;
    this.items = this.items.filter((x) => x.key !== key);
  }

  /** Sends a refused message again, under the same key (the server never took it). */
  retry(key: string): void {
    const it = this.items.find((x) => x.key === key);
    if (!it || it.status !== "error") return;
    it.status = "waiting";
    delete it.error;
    void this.pump();
  }

  /** Forgets everything (sign-out): nothing of it is sent afterwards. */
  clear(): void {
    this.generation += 1;
    this.items = [];
    this.wake?.();
  }

  private next(): OutboxItem | undefined {
    return this.items.find((it) => it.status !== "error");
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const generation = this.generation;
    let failures = 0;
    try {
      for (let it = this.next(); it && generation === this.generation; it = this.next()) {
        it.status = "sending";
        try {
          await this.deps.post(it.channelId, it.text, it.key);
          if (generation !== this.generation) return;
          this.items = this.items.filter((x) => x.key !== it!.key);
          failures = 0;
        } catch (err) {
          if (generation !== this.generation) return;
          const current = this.items.find((x) => x.key === it!.key);
          if (!current) continue; // cancelled meanwhile
          if (!isTransient(err)) {
            current.status = "error";
            current.error = err instanceof ApiError ? err.message : "Не удалось отправить сообщение";
            this.deps.error(`Сообщение не отправлено: ${current.error}`);
            continue;
          }
          current.status = "waiting";
          const ms = err instanceof ApiError && err.status === 429 && err.retryAfterMs !== null ? err.retryAfterMs : backoffDelay(failures);
          failures += 1;
          await this.deps.wait(ms, new Promise<void>((resolve) => (this.wake = resolve)));
          this.wake = null;
        }
      }
    } finally {
      this.running = false;
      // Cleared while it waited: what was queued since is the next session's, and goes now.
      if (generation !== this.generation && this.next()) void this.pump();
    }
  }
}
