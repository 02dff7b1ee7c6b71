// Size texts and picture display sizes.

const KiB = 1024;
const MiB = 1024 * 1024;

/** "1023 Б", "1 КБ", "1.5 МБ", "15 МБ". */
export function formatSize(bytes: number): string {
  if (bytes < KiB) return `${bytes} Б`;
  if (bytes < MiB) return `${Math.max(1, Math.round(bytes / KiB))} КБ`;
  const mib = bytes / MiB;
  return mib >= 10 ? `${Math.round(mib)} МБ` : `${(Math.round(mib * 10) / 10).toFixed(1)} МБ`;
}

export const FALLBACK_WIDTH = 320;
export const FALLBACK_HEIGHT = 240;

/** Size a picture is drawn at in the list: within 420 × 320, never enlarged, at least 1 × 1. */
export function displaySize(width: number | null | undefined, height: number | null | undefined): { w: number; h: number } {
  const w0 = typeof width === "number" && width > 0 ? width : FALLBACK_WIDTH;
  const h0 = typeof height === "number" && height > 0 ? height : FALLBACK_HEIGHT;
  const s = Math.min(1, 420 / w0, 320 / h0);
  return { w: Math.max(1, Math.round(w0 * s)), h: Math.max(1, Math.round(h0 * s)) };
}
