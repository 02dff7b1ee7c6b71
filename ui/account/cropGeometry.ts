// Framing of the avatar crop square: the picture always covers the square; zoom keeps the point under
// the pointer in place. All lengths are view pixels of the 280 px square unless said otherwise.

export const CROP_SIZE = 280;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const OUTPUT_SIZE = 512;

export interface Framing {
  /** Picture size in its own pixels. */
  width: number;
  height: number;
  zoom: number;
  /** Offset of the picture's centre from the square's centre. */
  x: number;
  y: number;
}

export function coverScale(width: number, height: number): number {
  if (width < 1 || height < 1) return 1;
  return Math.max(CROP_SIZE / width, CROP_SIZE / height);
}

export function drawScale(f: Framing): number {
  return coverScale(f.width, f.height) * f.zoom;
}

function clampAxis(v: number, side: number, scale: number): number {
  const limit = Math.max(0, (side * scale - CROP_SIZE) / 2);
  return Math.min(limit, Math.max(-limit, v)) + 0; // + 0 turns −0 into 0
}

/** The framing with its offset pulled back so the picture covers the whole square. */
export function clampFraming(f: Framing): Framing {
  const scale = drawScale(f);
  return { ...f, x: clampAxis(f.x, f.width, scale), y: clampAxis(f.y, f.height, scale) };
}

/** Moves the picture by (dx, dy), clamped. */
export function panBy(f: Framing, dx: number, dy: number): Framing {
  return clampFraming({ ...f, x: f.x + dx, y: f.y + dy });
}

/** Zooms to z (clamped to 1 … 4) about the square point (px, py); a change below 0.0001 is ignored. */
export function zoomAbout(f: Framing, z: number, px = CROP_SIZE / 2, py = CROP_SIZE / 2): Framing {
  const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
  if (Math.abs(zoom - f.zoom) < 0.0001) return f;
  const cover = coverScale(f.width, f.height);
  const oldScale = cover * f.zoom;
  const newScale = cover * zoom;
  const dx = (px - CROP_SIZE / 2 - f.x) / oldScale;
  const dy = (py - CROP_SIZE / 2 - f.y) / oldScale;
  return clampFraming({ ...f, zoom, x: px - CROP_SIZE / 2 - dx * newScale, y: py - CROP_SIZE / 2 - dy * newScale });
}

/** A wheel delta in pixels: lines count 16 pixels, pages the square's height. */
export function wheelPixels(delta: number, deltaMode: number, pageHeight = CROP_SIZE): number {
  if (deltaMode === 1) return delta * 16;
  if (deltaMode === 2) return delta * pageHeight;
  return delta;
}

/** The zoom after a wheel step of `pixels` about (px, py). */
export function wheelZoom(f: Framing, pixels: number, px: number, py: number): Framing {
  return zoomAbout(f, f.zoom * Math.exp(-pixels * 0.0015), px, py);
}

/** Zoom for a two-pointer pinch: the start zoom times the distance ratio (distances never below 1). */
export function pinchZoom(startZoom: number, startDistance: number, distance: number): number {
  return startZoom * (Math.max(1, distance) / Math.max(1, startDistance));
}

/** Arrow-key step: 10 view pixels, 24 with Shift; null for other keys. */
export function arrowStep(key: string, shift: boolean): [number, number] | null {
  const s = shift ? 24 : 10;
  switch (key) {
    case "ArrowLeft": return [-s, 0];
    case "ArrowRight": return [s, 0];
    case "ArrowUp": return [0, -s];
    case "ArrowDown": return [0, s];
    default: return null;
  }
}

export interface DrawRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Where the picture is drawn on a square canvas of `size` pixels showing the same framing. */
export function pictureRect(f: Framing, size: number): DrawRect {
  const k = size / CROP_SIZE;
  const scale = drawScale(f) * k;
  const width = f.width * scale;
  const height = f.height * scale;
  return { x: size / 2 + f.x * k - width / 2, y: size / 2 + f.y * k - height / 2, width, height };
}
