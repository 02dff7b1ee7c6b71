import { describe, expect, test } from "vitest";
import { avatarColor, avatarInitial } from "./avatarColor";
import { placeMenu } from "./menuPlacement";

describe("letter avatar", () => {
  test.each([
    ["", "#6366f1"],
    ["a", "#8b5cf6"], // 97 mod 8 = 1
    ["u1", "#10b981"],
    ["я", "#84cc16"], // 1103 mod 8 = 7: a unit above 0xff
    ["0d8c4f4e-7a51-4c1b-9a0f-2b1f3a6c9e11", "#ec4899"], // the hash wraps modulo 2^32
    ["zzzzzzzzzzzzzzzz", "#6366f1"],
  ])("id %j is drawn on %s", (id, colour) => {
    expect(avatarColor(id)).toBe(colour);
  });

  test.each([
    ["  alice ", "A"],
    ["ёжик", "Ё"],
    ["   ", "?"],
    [null, "?"],
    ["😀smile", "😀"],
  ])("name %j shows %j", (name, want) => {
    expect(avatarInitial(name)).toBe(want);
  });
});

describe("context menu placement", () => {
  test.each([
    ["room to spare: at the pointer", 100, 120, 200, 150, 1280, 800, 100, 120],
    ["near the bottom-right corner: up and left, 8 px inside", 1275, 795, 200, 150, 1280, 800, 1072, 642],
    ["near the top-left corner: never under 8 px", 2, 3, 200, 150, 1280, 800, 8, 8],
    ["menu taller than the window: pinned 8 px from the top", 10, 300, 200, 900, 1280, 800, 10, 8],
  ])("%s", (_n, x, y, w, h, vw, vh, left, top) => {
    expect(placeMenu(x, y, w, h, vw, vh)).toEqual({ left, top });
  });
});
