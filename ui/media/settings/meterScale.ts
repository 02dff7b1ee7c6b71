// The level meter's scale and its use as the threshold slider: −80 dB is empty, −20 dB full.

export const METER_MIN_DB = -80;
export const METER_MAX_DB = -20;
const SPAN = METER_MAX_DB - METER_MIN_DB;
/** The usable width starts this far inside each edge of the meter. */
export const METER_INSET_PX = 8;

/** Position of a level or threshold on the meter, 0 … 1 (a non-finite value is 0). */
export function meterPosition(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(1, Math.max(0, (db - METER_MIN_DB) / SPAN));
}

export function clampThreshold(db: number): number {
  return Math.min(METER_MAX_DB, Math.max(METER_MIN_DB, Math.round(db)));
}

/** The threshold under a pointer at `x` px from the meter's left edge, for a meter `width` px wide. */
export function thresholdAt(x: number, width: number): number {
  const usable = width - 2 * METER_INSET_PX;
  const fraction = usable > 0 ? Math.min(1, Math.max(0, (x - METER_INSET_PX) / usable)) : 0;
  return clampThreshold(METER_MIN_DB + fraction * SPAN);
}

/** The threshold after a key on the meter, or null when the key does not move it. */
export function thresholdAfterKey(current: number, key: string, shift: boolean): number | null {
  const step = shift ? 5 : 1;
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return clampThreshold(current + step);
    case "ArrowLeft":
    case "ArrowDown":
      return clampThreshold(current - step);
    case "Home":
      return METER_MIN_DB;
    case "End":
      return METER_MAX_DB;
    default:
      return null;
  }
}
