// Outgoing pictures and voice messages: sent but not yet confirmed. One queue for every channel,
// uploading strictly one item at a time in the order queued; a failed item stays with "Повторить".
import { ApiError } from "../core/apiError";
import { backoffDelay } from "../core/backoff";
import type { AttachmentKind } from "./attachmentCacheCore";
import type { Message } from "./records";

export type OutgoingStatus = "sending" | "error";

export interface OutgoingItem {
  localId: string;
  attachmentId: string;
  channelId: string;
  kind: AttachmentKind;
  url: string;
  file: Blob;
  status: OutgoingStatus;
  caption: string;
  width?: number;
  height?: number;
  durationMs?: number;
  bars?: number[];
}

export type NewOutgoing = Omit<OutgoingItem, "localId" | "attachmentId" | "status" | "url">;

export interface UploadDeps {
  upload(item: OutgoingItem): Promise<Message>;
  error(text: string): void;
  info(text: string): void;
  /** Resolves after `ms` (the pause that a 429 asks for). */
  wait(ms: number): Promise<void>;
  newId(): string;
  createUrl(blob: Blob): string;
  revokeUrl(url: string): void;
}

export function uploadFailureText(err: unknown, kind: AttachmentKind): string {
  if (err instanceof ApiError && err.status === 429) return "Слишком много загрузок. Подождите немного и нажмите отправку ещё раз.";
  if (err instanceof ApiError) return `${err.message}. Нажмите отправку, чтобы повторить.`;
  return `Не удалось отправить ${kind === "image" ? "изображение" : "голосовое сообщение"}. Нажмите отправку, чтобы повторить.`;
}

/** Automatic attempts after a 429 before the item is left to the user's "Повторить". */
export const RATE_LIMIT_ATTEMPTS = 5;

/** How long to wait after the `attempt`-th 429 in a row: the server's Retry-After, else the back-off. */
export function rateLimitWait(err: ApiError, attempt: number): number {
  return err.retryAfterMs ?? backoffDelay(attempt);
}

export function rateLimitText(ms: number): string {
  return `Слишком много загрузок. Отправка продолжится через ${Math.max(1, Math.ceil(ms / 1000))} с.`;
}

export class UploadQueue {
  items: OutgoingItem[] = $state([]);
  private readonly waiting: string[] = [];
  private running = false;
  private idle: Promise<void> = Promise.resolve();

  constructor(private readonly deps: UploadDeps) {}

  /** Adds items in order and starts the queue. */
  enqueue(list: NewOutgoing[]): OutgoingItem[] {
    const added = list.map((n) => ({
      ...n,
      localId: this.deps.newId(),
      attachmentId: this.deps.newId(),
      status: "sending" as const,
      url: this.deps.createUrl(n.file),
    }));
    this.items.push(...added);
    for (const it of added) this.waiting.push(it.localId);
    this.pump();
    return added;
  }

  /** Sends an item in "error" again under a new attachment id. */
  retry(localId: string): void {
    const it = this.items.find((x) => x.localId === localId);
    if (!it || it.status !== "error") return;
    it.attachmentId = this.deps.newId();
    it.status = "sending";
    this.waiting.push(localId);
    this.pump();
  }

  /** Drops an item that failed ("Убрать"); one being sent stays. */
  discard(localId: string): void {
    const it = this.items.find((x) => x.localId === localId);
    if (it?.status === "error") this.remove(localId);
  }

  forChannel(channelId: string): OutgoingItem[] {
    return this.items.filter((x) => x.channelId === channelId);
  }

  /** Drops the items of a channel whose message has already arrived (by attachment id). */
  reconcile(channelId: string, messages: readonly Message[]): void {
    // The message list calls this on every change to its messages: with nothing pending in the channel
    // it stops before reading them.
    const waiting = this.forChannel(channelId);
    if (waiting.length === 0) return;
    const ids = new Set<string>();
    for (const m of messages) if (m.attachment) ids.add(m.attachment.id);
    for (const it of waiting) if (ids.has(it.attachmentId)) this.remove(it.localId);
  }

  /** Frees everything (the chat area goes away). */
  clear(): void {
    for (const it of this.items) this.deps.revokeUrl(it.url);
    this.items = [];
    this.waiting.length = 0;
  }

  /** Resolves once the queue has nothing left to upload (for tests and measurements). */
  settled(): Promise<void> {
    return this.idle;
  }

  private remove(localId: string): void {
    const i = this.items.findIndex((x) => x.localId === localId);
    if (i < 0) return;
    this.deps.revokeUrl(this.items[i].url);
    this.items.splice(i, 1);
  }

  private pump(): void {
    if (this.running) return;
    this.running = true;
    this.idle = this.run();
  }

  private async run(): Promise<void> {
    try {
      for (;;) {
        const localId = this.waiting.shift();
        if (localId === undefined) break;
        await this.send(localId);
      }
    } finally {
      this.running = false;
    }
  }

  /** One item, with its automatic retries after 429 (the whole queue waits: the limit is the sender's). */
  private async send(localId: string): Promise<void> {
    for (let limited = 0; ; limited++) {
      const item = this.items.find((x) => x.localId === localId);
      if (!item || item.status !== "sending") return;
      const attempt = item.attachmentId;
      try {
        const m = await this.deps.upload({ ...item, bars: item.bars ? [...item.bars] : undefined });
        if (m.attachment) this.remove(localId);
        else this.fail(localId, attempt, new Error("no attachment in reply"));
        return;
      } catch (err) {
        if (!(err instanceof ApiError && err.status === 429) || limited + 1 >= RATE_LIMIT_ATTEMPTS) {
          this.fail(localId, attempt, err);
          return;
        }
        const ms = rateLimitWait(err, limited);
        if (limited === 0) this.deps.info(rateLimitText(ms));
        await this.deps.wait(ms);
        const again = this.items.find((x) => x.localId === localId);
        // Every attempt goes under a fresh attachment id.
        if (again && again.attachmentId === attempt) again.attachmentId = this.deps.newId();
      }
    }
  }

  private fail(localId: string, attempt: string, err: unknown): void {
    const it = this.items.find((x) => x.localId === localId);
    if (!it || it.attachmentId !== attempt) return;
    it.status = "error";
    this.deps.error(uploadFailureText(err, it.kind));
  }
}
