import { describe, expect, test } from "vitest";
import { computeBars, durationText, levelOf, reduceLevels, substituteBars } from "../waveform";

describe("48-bar reduction", () => {
  test.each([
    { name: "empty history", levels: [], want: [] },
    { name: "fewer values than bars keeps one bar each, clamped", levels: [0, 0.5, 2], want: [0.16, 0.5, 1] },
    { name: "96 values → slice maxima", levels: Array.from({ length: 96 }, (_, i) => (i % 2 ? 0.9 : 0.2)), want: new Array(48).fill(0.9) },
  ])("$name", ({ levels, want }) => {
    expect(reduceLevels(levels)).toEqual(want);
  });

  test("100 values keep their peaks and give 48 bars", () => {
    const levels = new Array(100).fill(0.3);
    levels[99] = 0.8;
    const bars = reduceLevels(levels);
    expect(bars).toHaveLength(48);
    expect(bars[47]).toBe(0.8);
    expect(bars.slice(0, 47).every((b) => b === 0.3)).toBe(true);
  });
});

describe("substitute pattern", () => {
  test("is the same for the same id and differs between ids", () => {
    const a = substituteBars("4f0c9a2e-1111-2222-3333-444455556666");
    expect(a).toHaveLength(42);
    expect(substituteBars("4f0c9a2e-1111-2222-3333-444455556666")).toEqual(a);
    expect(substituteBars("other")).not.toEqual(a);
    expect(a.every((v) => v >= 0.22 && v <= 1)).toBe(true);
  });
  test("matches the reference values of the hash", () => {
    // The hashes of the first three bars of "voice", worked out separately in exact integer arithmetic:
    // 0xF20C3F36, 0x6447BC41, 0x07ED37B1.
    const want = [0xf20c3f36, 0x6447bc41, 0x07ed37b1].map((h) => 0.22 + (h / 4294967295) * 0.78);
    expect(want[0]).toBeCloseTo(0.95749, 5);
    substituteBars("voice")
      .slice(0, 3)
      .forEach((v, i) => expect(v).toBeCloseTo(want[i], 12));
    expect(substituteBars("")).toEqual(substituteBars("voice"));
    expect(substituteBars(null)).toEqual(substituteBars("voice"));
  });
});

describe("computed bars and levels", () => {
  test("a silent clip gives the floor, a loud one the ceiling", () => {
    expect(computeBars(new Float32Array(4200))).toEqual(new Array(42).fill(0.14));
    expect(computeBars(new Float32Array(4200).fill(-0.5))).toEqual(new Array(42).fill(1));
  });
  test("a clip shorter than 42 samples still gives 42 bars", () => {
    expect(computeBars(new Float32Array([0.3, 0.3]))).toHaveLength(42);
  });
  test.each([
    { bytes: new Uint8Array(256).fill(128), want: 0 },
    { bytes: new Uint8Array(256).fill(160), want: 1 },
    { bytes: new Uint8Array(256).fill(144), want: 0.5 },
  ])("level of a window", ({ bytes, want }) => {
    expect(levelOf(bytes)).toBeCloseTo(want, 6);
  });
});

test.each([
  [0, "0:00"],
  [999, "0:00"],
  [245_000, "4:05"],
  [300_000, "5:00"],
  [-20, "0:00"],
  [Number.NaN, "0:00"],
  [3_725_000, "62:05"],
])("duration %i ms → %s", (ms, want) => {
  expect(durationText(ms)).toBe(want);
});
