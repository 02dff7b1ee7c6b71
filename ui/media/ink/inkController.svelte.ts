// InkController: arming, capturing the local user's strokes, sending them in batches, receiving and
// checking everyone else's, and the live stroke store every ink layer and the ink host draw from.
// UI thread only; `session` changes on every reset so that late send failures of an old session stay quiet.
import { defaultColorIndex, colorText, ownColorIndex } from "./palette";
import { canArm, isLocalShare, shareForbids, type ArmView, type LockRef, type ShareRef } from "./permission";
import { SlidingRateLimiter } from "./rateLimiter";
import { InkSendQueue, type Batch } from "./sendQueue";
import { ShareHintBook, type ShareHintView } from "./shareHints";
import { InkStrokeStore, type ShownStroke } from "./strokeStore";
import { decodeInkMessage, encodeInkMessage, strokeWireId, validStreamKey } from "./wire";

export const SEND_FAILED_TEXT = "Не удалось отправить рисунок. Возможно, нужно обновить сервер.";
const MIN_STEP_SQ = 0.000004;

export interface InkDeps {
  ownIdentity(): string;
  colorSetting(): unknown;
  ownDrawAllowed(): unknown;
  screens(): readonly ShareRef[];
  participants(): readonly LockRef[];
  sendData(bytes: Uint8Array<ArrayBuffer>): Promise<boolean>;
  warn(text: string): void;
  now(): number;
}

export class InkController {
  active = $state(false);
  ticking = $state(false);
  armedStream: string | null = $state(null);
  /** Bumped when the chosen colour changes, so views re-read `inkColor`. */
  colorVersion = $state(0);
  /** Who draws on each of the local user's own shares, for the share pills. */
  shareHintView: ShareHintView = $state.raw({});

  readonly store = new InkStrokeStore();
  private readonly limiter = new SlidingRateLimiter();
  private readonly queue: InkSendQueue;
  private readonly hints: ShareHintBook;
  private strokeSeq = 0;
  private session = 0;
  private sendWarned = false;
  private stroking = false;
  private strokeColor = 0;
  private last: { x: number; y: number } | null = null;

  constructor(private readonly deps: InkDeps) {
    this.queue = new InkSendQueue((batch) => this.sendBatch(batch));
    this.hints = new ShareHintBook(
      () => this.deps.now(),
      (view) => (this.shareHintView = view),
    );
  }

  // --- permission ---------------------------------------------------------------------------------------
  shareForbids(key: string): boolean {
    return shareForbids(key, this.deps.screens(), this.deps.participants(), this.deps.ownDrawAllowed());
  }
  isLocalShare(key: string): boolean {
    return isLocalShare(key, this.deps.screens());
  }

  // --- colour ---------------------------------------------------------------------------------------------
  inkColor(): number {
    return ownColorIndex(this.deps.colorSetting(), this.deps.ownIdentity());
  }
  /** Called after the setting was stored. */
  colorChanged(): void {
    this.colorVersion++;
  }

  // --- arming ---------------------------------------------------------------------------------------------
  toggle(view: ArmView): void {
    if (this.active) {
      this.stop();
      return;
    }
    const key = view.watching;
    if (key === null || !canArm(view, this.isLocalShare(key), this.shareForbids(key))) return;
    this.armedStream = key;
    this.active = true;
    this.startAnimation();
  }

  stop(): void {
    if (this.armedStream !== null && this.shareForbids(this.armedStream)) this.dropStroke();
    else this.endStroke();
    this.active = false;
    this.armedStream = null;
  }

  reset(): void {
    this.session++;
    this.dropStroke();
    this.store.clear();
    this.limiter.clear();
    this.hints.clear();
    this.strokeSeq = 0;
    this.sendWarned = false;
    this.active = false;
    this.armedStream = null;
    this.ticking = false;
  }

  syncView(view: ArmView): void {
    if (!view.connected) {
      this.reset();
      return;
    }
    const armed = this.armedStream;
    if (armed !== null && (this.isLocalShare(armed) || this.shareForbids(armed))) this.stop();
    for (const s of this.deps.screens()) if (this.shareForbids(s.key)) this.store.dropStream(s.key);
    if (this.active && (view.poppedOut || view.focusedKind !== "screen" || view.watching === null || view.watching !== this.armedStream)) this.stop();
  }

  // --- capturing --------------------------------------------------------------------------------------------
  beginStroke(): number {
    this.endStroke();
    this.strokeSeq = this.strokeSeq >= Number.MAX_SAFE_INTEGER ? 1 : this.strokeSeq + 1;
    this.queue.drop();
    this.strokeColor = this.inkColor();
    this.stroking = true;
    this.last = null;
    return this.strokeSeq;
  }

  pushPoint(stream: string, stroke: number, x: number, y: number, force: boolean): void {
    if (!this.stroking || stroke !== this.strokeSeq || stream !== this.armedStream || !validStreamKey(stream)) return;
    const px = Math.min(1, Math.max(0, Number.isFinite(x) ? x : 0));
    const py = Math.min(1, Math.max(0, Number.isFinite(y) ? y : 0));
    const last = this.last;
    if (last) {
      const d2 = (px - last.x) ** 2 + (py - last.y) ** 2;
      if (d2 === 0 || (!force && d2 < MIN_STEP_SQ)) return;
    }
    this.last = { x: px, y: py };
    this.store.add(this.deps.ownIdentity(), stream, stroke, [px, py], colorText(this.strokeColor), this.deps.now());
    this.startAnimation();
    this.queue.push(stream, stroke, px, py);
  }

  endStroke(): void {
    if (!this.stroking) return;
    this.queue.flushAll();
    this.stroking = false;
    this.last = null;
  }

  private dropStroke(): void {
    this.queue.drop();
    this.stroking = false;
    this.last = null;
  }

  private sendBatch(batch: Batch): void {
    const id = strokeWireId(batch.stroke, this.strokeColor);
    if (id === null) return;
    const bytes = encodeInkMessage(batch.stream, id, batch.points);
    if (!bytes) return;
    const session = this.session;
    const failed = (): void => {
      if (session !== this.session || this.sendWarned) return;
      this.sendWarned = true;
      this.deps.warn(SEND_FAILED_TEXT);
    };
    this.deps.sendData(bytes).then((ok) => ok || failed(), failed);
  }

  // --- receiving --------------------------------------------------------------------------------------------
  receive(sender: string, bytes: Uint8Array): void {
    if (!sender || sender === this.deps.ownIdentity()) return;
    const msg = decodeInkMessage(bytes);
    if (!msg) return;
    const now = this.deps.now();
    if (!this.limiter.allow(sender, now)) return;
    if (this.shareForbids(msg.stream)) return;
    if (this.isLocalShare(msg.stream)) this.hints.note(msg.stream, sender);
    const color = colorText(msg.color ?? defaultColorIndex(sender));
    this.store.add(sender, msg.stream, msg.id, msg.points, color, now);
    this.store.prune(now);
    this.startAnimation();
  }

  // --- drawing --------------------------------------------------------------------------------------------
  strokesFor(stream: string, now: number): ShownStroke[] {
    return this.store.strokesFor(stream, now);
  }
  drawerOf(stream: string): string | null {
    return this.store.latestDrawer(stream, this.deps.now());
  }
  shouldAnimate(now: number): boolean {
    return this.active || this.store.hasLive(now);
  }
  animationSettled(): void {
    this.store.prune(this.deps.now());
    this.ticking = false;
  }
  private startAnimation(): void {
    this.ticking = true;
  }
}
