import { describe, expect, test } from "vitest";
import { meterPosition, thresholdAfterKey, thresholdAt } from "./meterScale";

describe("meter scale", () => {
  test.each([
    [-80, 0],
    [-50, 0.5],
    [-20, 1],
    [-120, 0],
    [0, 1],
    [Number.NaN, 0],
    [Number.NEGATIVE_INFINITY, 0],
  ])("%d dB sits at %d", (db, position) => {
    expect(meterPosition(db)).toBe(position);
  });

  test.each([
    [8, 216, -80],
    [0, 216, -80],
    [108, 216, -50],
    [208, 216, -20],
    [300, 216, -20],
    [58.4, 216, -65],
  ])("pointer at %d px of %d px sets %d dB", (x, width, db) => {
    expect(thresholdAt(x, width)).toBe(db);
  });

  test.each([
    [-52, "ArrowRight", false, -51],
    [-52, "ArrowUp", true, -47],
    [-52, "ArrowLeft", false, -53],
    [-52, "ArrowDown", true, -57],
    [-21, "ArrowRight", true, -20],
    [-78, "ArrowLeft", true, -80],
    [-52, "Home", false, -80],
    [-52, "End", false, -20],
    [-52, "Enter", false, null],
  ])("%d dB, %s (Shift %s) → %s", (current, key, shift, next) => {
    expect(thresholdAfterKey(current, key, shift)).toBe(next);
  });
});

import { micStartError } from "./micCheckTexts";

describe("microphone check failures", () => {
  test.each([
    ["NotAllowedError", "Нет доступа к микрофону"],
    ["SecurityError", "Нет доступа к микрофону"],
    ["NotFoundError", "Микрофон не найден"],
    ["OverconstrainedError", "Микрофон не найден"],
    ["NotReadableError", "Не удалось открыть микрофон"],
    ["", "Не удалось открыть микрофон"],
  ])("%s → %s", (name, text) => {
    expect(micStartError(Object.assign(new Error("x"), { name }))).toBe(text);
  });
});
