import { expect, test } from "vitest";
import { keptWindow, offsets, rowAt, shiftTops, windowAt, type RowWindow } from "../messageWindow";

const tops = offsets([10, 20, 30, 40, 50]); // tops 0 10 30 60 100, total 150

test("offsets add up the heights", () => {
  expect(tops).toEqual([0, 10, 30, 60, 100, 150]);
});

test.each([
  [0, 0],
  [9, 0],
  [10, 1],
  [59, 2],
  [60, 3],
  [149, 4],
  [500, 4],
  [-5, 0],
])("y %i lies in row %i", (y, row) => {
  expect(rowAt(tops, y)).toBe(row);
});

test.each([
  { name: "the top", y: 0, viewport: 25, overscan: 0, want: { start: 0, end: 2, before: 0, after: 120 } },
  { name: "the middle", y: 35, viewport: 30, overscan: 0, want: { start: 2, end: 4, before: 30, after: 50 } },
  { name: "the middle with overscan", y: 35, viewport: 30, overscan: 20, want: { start: 1, end: 4, before: 10, after: 50 } },
  { name: "the bottom", y: 120, viewport: 30, overscan: 0, want: { start: 4, end: 5, before: 100, after: 0 } },
])("the window at $name", ({ y, viewport, overscan, want }) => {
  const w = windowAt(tops, y, viewport, overscan);
  expect(w).toEqual(want);
  // What is drawn and what is stood in for always make up the whole height.
  expect(w.before + (tops[w.end] - tops[w.start]) + w.after).toBe(150);
});

test.each([
  { name: "one row grew", changes: [[1, 5]], heights: [10, 25, 30, 40] },
  { name: "rows changed in any order", changes: [[2, -10], [0, 3]], heights: [13, 20, 20, 40] },
  { name: "the last row changed", changes: [[3, 7]], heights: [10, 20, 30, 47] },
  { name: "nothing changed", changes: [], heights: [10, 20, 30, 40] },
])("shifting the tops after height changes: $name", ({ changes, heights }) => {
  const tops = offsets([10, 20, 30, 40]);
  shiftTops(tops, new Map(changes as [number, number][]));
  expect(tops).toEqual(offsets(heights));
});

test("an empty list draws nothing", () => {
  expect(windowAt(offsets([]), 0, 500)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
});

test("10 000 rows draw only the few near the view", () => {
  const big = offsets(new Array(10_000).fill(30));
  const w = windowAt(big, 150_000, 700, 800);
  expect(w.end - w.start).toBeLessThan(90);
  expect(w.before).toBe(big[w.start]);
});

// Tops 0 10 30 60 100 150 as above; overscan 20, so a kept window needs 10 px beyond the view each side.
test.each([
  { name: "covering the view with room to spare: kept", win: { start: 1, end: 4, before: 10, after: 50 }, y: 35, viewport: 30, kept: true },
  { name: "reaching the list's start: kept", win: { start: 0, end: 3, before: 0, after: 90 }, y: 0, viewport: 30, kept: true },
  { name: "reaching the list's end: kept", win: { start: 3, end: 5, before: 60, after: 0 }, y: 110, viewport: 40, kept: true },
  { name: "the view near its top edge: moved", win: { start: 1, end: 4, before: 10, after: 50 }, y: 15, viewport: 30, kept: false },
  { name: "the view near its bottom edge: moved", win: { start: 1, end: 4, before: 10, after: 50 }, y: 65, viewport: 30, kept: false },
  { name: "far larger than the view: drawn afresh", win: { start: 0, end: 5, before: 0, after: 0 }, y: 35, viewport: 10, kept: false },
  { name: "past the rows' end (rows went away): drawn afresh", win: { start: 1, end: 7, before: 10, after: 0 }, y: 35, viewport: 30, kept: false },
  { name: "empty: drawn afresh", win: { start: 0, end: 0, before: 0, after: 0 }, y: 0, viewport: 30, kept: false },
])("a drawn window $name", ({ win, y, viewport, kept }) => {
  const w = keptWindow(win, tops, y, viewport, 20);
  expect(w).toEqual(kept ? win : windowAt(tops, y, viewport, 20));
  if (kept) expect(w).toBe(win);
});

test("a kept window's spacers follow the rows' measured heights", () => {
  const stale: RowWindow = { start: 1, end: 4, before: 4, after: 70 };
  expect(keptWindow(stale, tops, 35, 30, 20)).toEqual({ start: 1, end: 4, before: 10, after: 50 });
});
