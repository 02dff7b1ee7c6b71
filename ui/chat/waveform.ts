// Voice-message waveforms: reducing a level history to bars, bars computed from decoded audio, the
// substitute pattern shown before anything is known, and duration texts.

export const RECORDING_BARS = 48;
export const COMPUTED_BARS = 42;
export const REMEMBERED_BARS = 64;

/** Reduces a level history (values 0…1) to at most 48 bars: the maximum of each slice, clamped to 0.16…1. */
export function reduceLevels(levels: readonly number[], maxBars = RECORDING_BARS): number[] {
  const n = levels.length;
  const m = Math.min(maxBars, n);
  const bars: number[] = [];
  for (let i = 0; i < m; i++) {
    const from = Math.floor((i * n) / m);
    const to = Math.max(from + 1, Math.floor(((i + 1) * n) / m));
    let peak = 0;
    for (let j = from; j < to; j++) peak = Math.max(peak, levels[j]);
    bars.push(Math.min(1, Math.max(0.16, peak)));
  }
  return bars;
}

/** Level of one analyser window of unsigned bytes: RMS of (byte − 128) / 128, times 4, capped at 1. */
export function levelOf(bytes: ArrayLike<number>): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i] - 128) / 128;
    sum += v * v;
  }
  return Math.min(1, Math.sqrt(sum / bytes.length) * 4);
}

/** Bars from decoded samples of the first channel: 42 slices, peak of every 8th sample, scaled by 2.4. */
export function computeBars(samples: ArrayLike<number>): number[] {
  const n = samples.length;
  const slice = Math.max(1, Math.floor(n / COMPUTED_BARS));
  const bars: number[] = [];
  for (let b = 0; b < COMPUTED_BARS; b++) {
    const from = b * slice;
    const to = Math.min(n, from + slice);
    let peak = 0;
    for (let i = from; i < to; i += 8) peak = Math.max(peak, Math.abs(samples[i]));
    bars.push(Math.max(0.14, Math.min(1, peak * 2.4)));
  }
  return bars;
}

/** A pattern derived from the attachment id, so every client shows the same one before playing. */
export function substituteBars(id: string | null | undefined): number[] {
  const s = id && id.length ? id : "voice";
  let h = 2166136261;
  const bars: number[] = [];
  for (let r = 0; r < COMPUTED_BARS; r++) {
    h = Math.imul((h ^ s.charCodeAt(r % s.length) ^ (r + 1)) >>> 0, 16777619) >>> 0;
    bars.push(0.22 + (h / 4294967295) * 0.78);
  }
  return bars;
}

/** "m:ss" from milliseconds (minutes not padded). */
export function durationText(ms: number): string {
  const s = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Bar heights in pixels as drawn: at least 4. */
export function barPixels(v: number, scale: number): number {
  return Math.max(4, Math.round(v * scale));
}
