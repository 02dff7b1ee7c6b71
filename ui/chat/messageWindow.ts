// Windowing of the message list: only the rows near the visible part are in the document; the rest
// are stood in for by two spacers whose heights are the rows' measured heights (or an estimate for a
// row never drawn). Plain arithmetic over a list of heights, so it is tested without a DOM.
import type { Row } from "./messageLayout";
import { displaySize } from "./sizes";

/** Rows drawn beyond each edge of the visible part, in pixels. */
export const OVERSCAN_PX = 800;

/** A first guess of a row's height before it has been drawn. */
export function estimateHeight(row: Row): number {
  if (row.type === "day") return 40;
  const m = row.message;
  let h = row.groupStart ? 46 : 22;
  if (m.kind === "image" && m.attachment) h += displaySize(m.attachment.width, m.attachment.height).h + 8 + (m.body.trim() ? 20 : 0);
  else if (m.kind === "voice" && m.attachment) h += 40;
  else h += Math.ceil(m.body.length / 90) * 20 - 20;
  if (m.reactions.length) h += 32;
  return h;
}

export interface RowWindow {
  /** First drawn row. */
  start: number;
  /** One past the last drawn row. */
  end: number;
  /** Height stood in for the rows before `start`. */
  before: number;
  /** Height stood in for the rows from `end` on. */
  after: number;
}

/** Offsets of each row's top, and the total height (one entry more than there are rows). */
export function offsets(heights: readonly number[]): number[] {
  const tops = new Array<number>(heights.length + 1);
  tops[0] = 0;
  for (let i = 0; i < heights.length; i++) tops[i + 1] = tops[i] + heights[i];
  return tops;
}

/**
 * Moves the tops after rows whose heights changed (row index → change in pixels), in one pass over
 * the rows below the first change, however many rows changed.
 */
export function shiftTops(tops: number[], changes: ReadonlyMap<number, number>): void {
  const order = [...changes.keys()].sort((a, b) => a - b);
  let sum = 0;
  for (let k = 0; k < order.length; k++) {
    sum += changes.get(order[k])!;
    const until = k + 1 < order.length ? order[k + 1] + 1 : tops.length;
    for (let j = order[k] + 1; j < until; j++) tops[j] += sum;
  }
}

/** The row whose box contains `y` (the last row when y is past the end, 0 when the list is empty). */
export function rowAt(tops: readonly number[], y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The rows to draw for a view of `viewport` pixels whose top is at `y` (within the rows' own space). */
export function windowAt(tops: readonly number[], y: number, viewport: number, overscan = OVERSCAN_PX): RowWindow {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0, before: 0, after: 0 };
  const start = rowAt(tops, Math.max(0, y - overscan));
  const end = Math.min(n, rowAt(tops, y + viewport + overscan) + 1);
  return { start, end, before: tops[start], after: tops[n] - tops[end] };
}

export function sameWindow(a: RowWindow, b: RowWindow): boolean {
  return a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;
}

/**
 * The drawn window kept for a view at `y` when it still covers the view with at least half the overscan
 * on each side (or reaches the list's end there) and is not much larger than a fresh one; otherwise a
 * fresh window. Rows measured after they went in move the view by a few pixels: keeping the rows that
 * are drawn spares a second round of rows going in and out, and the layout it costs, for each such move.
 * The window must belong to these tops (the same rows); its spacers are brought up to date.
 */
export function keptWindow(win: RowWindow, tops: readonly number[], y: number, viewport: number, overscan = OVERSCAN_PX): RowWindow {
  const n = tops.length - 1;
  const total = tops[n] ?? 0;
  const margin = overscan / 2;
  const fits =
    n > 0 &&
    win.start < win.end &&
    win.end <= n &&
    (win.start === 0 || tops[win.start] <= y - margin) &&
    (win.end === n || tops[win.end] >= y + viewport + margin) &&
    tops[win.end] - tops[win.start] <= viewport + 3 * overscan;
  if (!fits) return windowAt(tops, y, viewport, overscan);
  const before = tops[win.start];
  const after = total - tops[win.end];
  return before === win.before && after === win.after ? win : { start: win.start, end: win.end, before, after };
}
