import { describe, expect, test } from "vitest";
import { normalizeType, pictureName, sniffType } from "../fileTypes";
import { displaySize, formatSize } from "../sizes";

describe("size texts", () => {
  test.each([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1 КБ"],
    [1500, "1 КБ"],
    [1048575, "1024 КБ"],
    [1048576, "1.0 МБ"],
    [1572864, "1.5 МБ"],
    [10 * 1048576 - 1, "10.0 МБ"],
    [15728640, "15 МБ"],
  ])("%i bytes → %s", (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

describe("display size", () => {
  test.each([
    { w: 100, h: 50, want: { w: 100, h: 50 } },
    { w: 4000, h: 3000, want: { w: 420, h: 315 } },
    { w: 1000, h: 4000, want: { w: 80, h: 320 } },
    { w: 10000, h: 1, want: { w: 420, h: 1 } },
    { w: 0, h: undefined, want: { w: 320, h: 240 } },
    { w: -5, h: 100, want: { w: 320, h: 100 } },
  ])("$w × $h", ({ w, h, want }) => {
    expect(displaySize(w, h)).toEqual(want);
  });
});

describe("types", () => {
  test.each([
    ["image/JPG", "image/jpeg"],
    [" Audio/WebM;codecs=opus ", "audio/webm"],
    ["", ""],
    [null, ""],
  ])("normalise %s", (t, want) => {
    expect(normalizeType(t)).toBe(want);
  });

  const bytes = (...b: number[]) => new Uint8Array([...b, ...new Array(16 - b.length).fill(0)].slice(0, 16));
  test.each([
    { name: "png", b: bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a), want: "image/png" },
    { name: "png shorter than 8 bytes", b: new Uint8Array([0x89, 0x50, 0x4e, 0x47]), want: null },
    { name: "jpeg", b: bytes(0xff, 0xd8, 0xff, 0xe0), want: "image/jpeg" },
    { name: "gif", b: bytes(0x47, 0x49, 0x46, 0x38, 0x39, 0x61), want: "image/gif" },
    { name: "gif shorter than 6 bytes", b: new Uint8Array([0x47, 0x49, 0x46, 0x38]), want: null },
    { name: "webp", b: bytes(0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50), want: "image/webp" },
    { name: "riff that is not webp", b: bytes(0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45), want: null },
    { name: "webm", b: bytes(0x1a, 0x45, 0xdf, 0xa3), want: "audio/webm" },
    { name: "ogg", b: bytes(0x4f, 0x67, 0x67, 0x53), want: "audio/ogg" },
    { name: "mp4", b: bytes(0, 0, 0, 0x20, 0x66, 0x74, 0x79, 0x70), want: "audio/mp4" },
    { name: "pdf", b: bytes(0x25, 0x50, 0x44, 0x46), want: null },
  ])("sniff $name", ({ b, want }) => {
    expect(sniffType(b)).toBe(want);
  });

  test.each([
    { name: "", type: "image/png", want: "Снимок.png" },
    { name: "   ", type: "image/jpeg", want: "Изображение.jpg" },
    { name: " фото.PNG ", type: "image/jpeg", want: "фото.jpg" },
    { name: "archive.tar.gif", type: "image/gif", want: "archive.tar.gif" },
    { name: ".png", type: "image/png", want: "Снимок.png" },
    { name: ".png", type: "image/webp", want: "Изображение.webp" },
    { name: "без_расширения", type: "image/webp", want: "без_расширения.webp" },
  ] as const)("name '$name' as $type → $want", ({ name, type, want }) => {
    expect(pictureName(name, type)).toBe(want);
  });
});

import { fitBox, isClick, savedExtension, wheelZoom } from "../viewerZoom";

describe("picture viewer", () => {
  test.each([
    { zoom: 1, dy: -100, want: 1.12 },
    { zoom: 1.12, dy: 100, want: 1 },
    { zoom: 1.1, dy: 100, want: 1 }, // 0.98 clamps to 1
    { zoom: 1.14, dy: 100, want: 1 }, // 1.0178 snaps back
    { zoom: 4.9, dy: -1, want: 5 },
  ])("wheel from $zoom by $dy → $want", ({ zoom, dy, want }) => {
    expect(wheelZoom(zoom, dy)).toBeCloseTo(want, 6);
  });
  test.each([
    [2, 2, true],
    [4, 0, true],
    [3, 2, false],
  ])("moved %i,%i is a click: %s", (dx, dy, want) => {
    expect(isClick(dx, dy)).toBe(want);
  });
  test.each([
    ["image/jpeg", "jpg"],
    ["image/webp", "webp"],
    ["image/gif", "gif"],
    ["image/png", "png"],
    ["", "png"],
  ])("saved %s as .%s", (mime, ext) => {
    expect(savedExtension(mime)).toBe(ext);
  });
  test("fit box keeps the aspect, 4:3 when unknown", () => {
    expect(fitBox(2000, 1000, 1000, 896)).toEqual({ w: 920, h: 460 });
    expect(fitBox(undefined, undefined, 1000, 396)).toEqual({ w: 400, h: 300 });
  });
});
