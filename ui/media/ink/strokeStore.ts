// InkStrokeStore: the live strokes of everyone, keyed by drawer, stream and stroke id. A stroke stays
// fully visible for 2.5 s after its last point, then fades out over 0.7 s.

export const HOLD_MS = 2500;
export const FADE_MS = 700;
export const STROKES_PER_DRAWER = 8;
export const POINTS_PER_STROKE = 600;

export interface LiveStroke {
  identity: string;
  stream: string;
  id: number;
  /** Flat x, y fractions 0..1. */
  points: number[];
  color: string;
  createdAt: number;
  updatedAt: number;
}

export interface ShownStroke extends LiveStroke {
  alpha: number;
}

export function alphaAt(updatedAt: number, now: number): number {
  const age = now - updatedAt;
  if (age <= HOLD_MS) return 1;
  if (age >= HOLD_MS + FADE_MS) return 0;
  return 1 - (age - HOLD_MS) / FADE_MS;
}

const keyOf = (identity: string, stream: string, id: number): string => JSON.stringify([identity, stream, id]);

function older(a: LiveStroke, b: LiveStroke): number {
  return a.createdAt - b.createdAt || a.id - b.id || (a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0);
}

export class InkStrokeStore {
  private readonly strokes = new Map<string, LiveStroke>();

  /** Adds points (flat fractions) to a stroke, creating it (and evicting the drawer's oldest) when new. */
  add(identity: string, stream: string, id: number, points: readonly number[], color: string, now: number): void {
    const key = keyOf(identity, stream, id);
    let stroke = this.strokes.get(key);
    if (!stroke || alphaAt(stroke.updatedAt, now) <= 0) {
      this.strokes.delete(key);
      this.evictOldest(identity, now);
      stroke = { identity, stream, id, points: [], color, createdAt: now, updatedAt: now };
      this.strokes.set(key, stroke);
    }
    const room = POINTS_PER_STROKE * 2 - stroke.points.length;
    if (room > 0) stroke.points.push(...points.slice(0, room - (room % 2)));
    stroke.updatedAt = now;
  }

  private evictOldest(identity: string, now: number): void {
    const mine = [...this.strokes.values()].filter((s) => s.identity === identity && alphaAt(s.updatedAt, now) > 0).sort(older);
    for (const s of mine.slice(0, Math.max(0, mine.length - (STROKES_PER_DRAWER - 1)))) {
      this.strokes.delete(keyOf(s.identity, s.stream, s.id));
    }
  }

  /** Live strokes of a stream, oldest first, with their alpha. */
  strokesFor(stream: string, now: number): ShownStroke[] {
    const out: ShownStroke[] = [];
    for (const s of this.strokes.values()) {
      if (s.stream !== stream) continue;
      const alpha = alphaAt(s.updatedAt, now);
      if (alpha > 0) out.push({ ...s, points: s.points.slice(), alpha });
    }
    return out.sort(older);
  }

  hasLive(now: number): boolean {
    for (const s of this.strokes.values()) if (alphaAt(s.updatedAt, now) > 0) return true;
    return false;
  }

  /** The drawer of the newest live stroke on a stream, else null. */
  latestDrawer(stream: string, now: number): string | null {
    const list = this.strokesFor(stream, now);
    return list.length ? list[list.length - 1]!.identity : null;
  }

  prune(now: number): void {
    for (const [key, s] of this.strokes) if (alphaAt(s.updatedAt, now) <= 0) this.strokes.delete(key);
  }

  dropStream(stream: string): void {
    for (const [key, s] of this.strokes) if (s.stream === stream) this.strokes.delete(key);
  }

  clear(): void {
    this.strokes.clear();
  }
}
