import { describe, expect, test } from "vitest";
import { normaliseInvite } from "./signInRules";
import { avatarFileProblem, isGif, AVATAR_TOO_BIG, AVATAR_WRONG_TYPE } from "./avatarFile";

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
