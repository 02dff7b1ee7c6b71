// Zoom rules of the picture viewer.
import { isPictureType, normalizeType, pictureExtension } from "./fileTypes";

/** What the viewer is asked to show: a sent picture by its attachment id, or a local file. */
export interface OpenImage {
  attachmentId: string | null;
  localUrl: string | null;
  mime: string;
  width?: number;
  height?: number;
}

export const ZOOM_STEP = 1.12;
export const ZOOM_MAX = 5;

/** The zoom after one wheel step (up zooms in); at 1.02 or less it snaps back to 1. */
export function wheelZoom(zoom: number, deltaY: number): number {
  const next = Math.min(ZOOM_MAX, Math.max(1, deltaY < 0 ? zoom * ZOOM_STEP : zoom / ZOOM_STEP));
  return next <= 1.02 ? 1 : next;
}

/** A press that moved no more than 4 px (horizontal plus vertical) counts as a click. */
export function isClick(dx: number, dy: number): boolean {
  return Math.abs(dx) + Math.abs(dy) <= 4;
}

/** The extension a saved picture gets from its type. */
export function savedExtension(mime: string): string {
  const t = normalizeType(mime);
  return isPictureType(t) ? pictureExtension(t) : "png";
}

/** The box the picture is drawn in: within 92 % of the width and the height minus 96 px. */
export function fitBox(w: number | undefined, h: number | undefined, viewW: number, viewH: number): { w: number; h: number } {
  const aw = w && w > 0 && h && h > 0 ? w : 4;
  const ah = w && w > 0 && h && h > 0 ? h : 3;
  const maxW = viewW * 0.92;
  const maxH = Math.max(1, viewH - 96);
  const s = Math.min(maxW / aw, maxH / ah);
  return { w: Math.max(1, Math.round(aw * s)), h: Math.max(1, Math.round(ah * s)) };
}
