import { expect, test } from "vitest";
import { alphaAt, InkStrokeStore } from "./strokeStore";

test.each([
  [0, 1],
  [2500, 1],
  [2850, 0.5],
  [3199, 1 / 700],
  [3200, 0],
  [9000, 0],
])("alpha %d ms after the last point is %d", (age, want) => {
  expect(alphaAt(1000, 1000 + age)).toBeCloseTo(want, 9);
});

test("a stroke fades 2.5 s after its last point and is pruned once dead", () => {
  const store = new InkStrokeStore();
  store.add("a", "s", 1, [0.1, 0.1], "#ff3b30", 0);
  store.add("a", "s", 1, [0.2, 0.2], "#ff3b30", 1000);
  expect(store.strokesFor("s", 3500)[0]!.alpha).toBe(1);
  expect(store.strokesFor("s", 3850)[0]!.alpha).toBeCloseTo(0.5);
  expect(store.strokesFor("s", 4200)).toEqual([]);
  store.prune(4200);
  expect(store.hasLive(0)).toBe(false);
});

test("a ninth stroke by one drawer removes that drawer's oldest", () => {
  const store = new InkStrokeStore();
  for (let id = 1; id <= 9; id++) store.add("a", "s", id, [0, 0], "#ff3b30", id);
  store.add("b", "s", 1, [0, 0], "#ff3b30", 10);
  const ids = store.strokesFor("s", 20).map((s) => `${s.identity}${s.id}`);
  expect(ids).toEqual(["a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b1"]);
});

test("a stroke holds at most 600 points", () => {
  const store = new InkStrokeStore();
  store.add("a", "s", 1, Array(1190).fill(0.5), "#ff3b30", 0);
  store.add("a", "s", 1, Array(20).fill(0.5), "#ff3b30", 1);
  expect(store.strokesFor("s", 1)[0]!.points.length).toBe(1200);
});

test("strokes of a stream are listed oldest first, then by id, then identity", () => {
  const store = new InkStrokeStore();
  store.add("b", "s", 2, [0, 0], "#ff3b30", 5);
  store.add("a", "s", 2, [0, 0], "#ff3b30", 5);
  store.add("c", "s", 1, [0, 0], "#ff3b30", 5);
  store.add("d", "other", 1, [0, 0], "#ff3b30", 1);
  store.add("z", "s", 9, [0, 0], "#ff3b30", 1);
  expect(store.strokesFor("s", 6).map((s) => s.identity)).toEqual(["z", "c", "a", "b"]);
});
