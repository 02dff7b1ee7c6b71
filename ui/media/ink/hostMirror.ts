// The sharer's side of drawing: the live strokes of each locally shared source sent to the host's
// overlay with `ink_show` (at most once per 32 ms, an unchanged picture repeated every 200 ms) and
// `ink_hide` once a source has none left. Each command carries the next per-source sequence number.
import type { ShownStroke } from "./strokeStore";

export const SYNC_MIN_MS = 32;
export const REPEAT_MS = 200;

/** A stroke as the host draws it. */
export interface InkStroke {
  color: string;
  alpha: number;
  points: number[];
}

export interface LocalSource {
  sourceId: number;
  streamKey: string;
}

export type HostInvoke = (command: "ink_show" | "ink_hide", args: Record<string, unknown>) => Promise<unknown>;

interface Overlay {
  acked: string | null;
  dueAt: number;
}

export function inkSignature(strokes: readonly InkStroke[]): string {
  let out = "";
  for (const s of strokes) out += `${s.color},${s.alpha.toFixed(3)},${s.points.length / 2},${s.points.map((n) => n.toFixed(4)).join(",")};`;
  return out;
}

export class InkHostMirror {
  /** Open overlays by source id. */
  private readonly overlays = new Map<number, Overlay>();
  /** Last sequence number issued per source id; never forgotten, so numbers keep rising. */
  private readonly seqs = new Map<number, number>();
  private lastSync = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly invoke: HostInvoke,
    private readonly sources: () => readonly LocalSource[],
    private readonly strokesFor: (streamKey: string, now: number) => ShownStroke[],
  ) {}

  /** One step of the animation: syncs when 32 ms passed since the last sync. */
  tick(now: number): void {
    if (now - this.lastSync < SYNC_MIN_MS) return;
    this.lastSync = now;
    this.sync(now);
  }

  sync(now: number): void {
    const wanted = new Map<number, InkStroke[]>();
    for (const src of this.sources()) {
      const strokes = this.strokesFor(src.streamKey, now)
        .filter((s) => s.alpha > 0 && s.points.length >= 2)
        .map((s): InkStroke => ({ color: s.color, alpha: s.alpha, points: s.points }));
      if (strokes.length) wanted.set(src.sourceId, strokes);
    }
    for (const id of [...this.overlays.keys()]) if (!wanted.has(id)) this.hide(id);
    for (const [id, strokes] of wanted) this.show(id, strokes, now);
  }

  /** Hides every open overlay (the animation stopped). */
  hideAll(): void {
    for (const id of [...this.overlays.keys()]) this.hide(id);
    this.lastSync = Number.NEGATIVE_INFINITY;
  }

  private nextSeq(id: number): number {
    const seq = (this.seqs.get(id) ?? 0) + 1;
    this.seqs.set(id, seq);
    return seq;
  }

  private show(id: number, strokes: InkStroke[], now: number): void {
    let overlay = this.overlays.get(id);
    if (!overlay) {
      overlay = { acked: null, dueAt: now };
      this.overlays.set(id, overlay);
    }
    const signature = inkSignature(strokes);
    if (signature === overlay.acked && now < overlay.dueAt) return;
    const seq = this.nextSeq(id);
    overlay.dueAt = now + REPEAT_MS;
    const current = overlay;
    this.invoke("ink_show", { id, seq, strokes }).then(
      () => {
        if (this.seqs.get(id) === seq) current.acked = signature;
      },
      () => undefined,
    );
  }

  private hide(id: number): void {
    if (!this.overlays.delete(id)) return;
    this.invoke("ink_hide", { id, seq: this.nextSeq(id) }).catch(() => undefined);
  }
}
