import { describe, expect, test } from "vitest";
import { avatarColor, avatarInitial } from "./avatarColor";
import { normaliseInvite } from "./signInRules";
import { avatarFileProblem, isGif, AVATAR_TOO_BIG, AVATAR_WRONG_TYPE } from "./avatarFile";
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

describe("invite code", () => {
  test.each([
    ["lower case with a blank and two characters too many", "abcd efgh-ijkl-mnop-qr", "ABCD-EFGH-IJKL-MNOP"],
    ["partial", "ab1", "AB1"],
    ["exactly four", "abcd", "ABCD"],
    ["five gives a second group", "abcde", "ABCD-E"],
    ["Cyrillic and punctuation are dropped", "аб-12_34!cd", "1234-CD"],
    ["empty", "", ""],
    ["pasted already formatted", "WXYZ-2345-ABCD-9876", "WXYZ-2345-ABCD-9876"],
  ])("%s", (_n, typed, shown) => {
    expect(normaliseInvite(typed)).toBe(shown);
  });
});

describe("avatar source file", () => {
  const MiB = 1024 * 1024;
  test.each([
    ["a 20 MB photo, refused by size before anything else", { name: "photo.jpg", size: 20_000_000, type: "image/jpeg" }, AVATAR_TOO_BIG],
    ["exactly 15 MiB", { name: "a.png", size: 15 * MiB, type: "image/png" }, null],
    ["one byte over 15 MiB", { name: "a.png", size: 15 * MiB + 1, type: "image/png" }, AVATAR_TOO_BIG],
    ["WebP by type", { name: "blob", size: 10, type: "image/webp" }, null],
    ["no type, recognised by name in any case", { name: "ME.JPEG", size: 10, type: "" }, null],
    ["unknown type but a known name", { name: "x.gif", size: 10, type: "application/octet-stream" }, null],
    ["BMP", { name: "x.bmp", size: 10, type: "image/bmp" }, AVATAR_WRONG_TYPE],
    ["a text file", { name: "notes.txt", size: 10, type: "text/plain" }, AVATAR_WRONG_TYPE],
    ["a name that only contains .png", { name: "a.png.exe", size: 10, type: "" }, AVATAR_WRONG_TYPE],
  ])("%s", (_n, file, want) => {
    expect(avatarFileProblem(file)).toBe(want);
  });

  test.each([
    [{ name: "a.gif", size: 1, type: "image/gif" }, true],
    [{ name: "a.GIF", size: 1, type: "" }, true],
    [{ name: "a.gif", size: 1, type: "image/png" }, false],
  ])("GIF detection %j", (file, want) => {
    expect(isGif(file)).toBe(want);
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
