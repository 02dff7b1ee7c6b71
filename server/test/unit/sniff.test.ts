import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { imageSize, normaliseType, sniffType } from "../../src/media/sniff.ts";
import { jpeg, ogg, pdf, png, webm } from "../helpers.ts";

const gif = (w: number, h: number) => Buffer.from([...Buffer.from("GIF89a"), w & 255, w >> 8, h & 255, h >> 8, 0, 0, 0]);
const riff = (chunk: string, payload: number[]) => {
  const b = Buffer.alloc(40);
  b.write("RIFF", 0, "latin1");
  b.writeUInt32LE(32, 4);
  b.write("WEBP", 8, "latin1");
  b.write(chunk, 12, "latin1");
  Buffer.from(payload).copy(b, 20);
  return b;
};
const webpLossy = (w: number, h: number) => riff("VP8 ", [0, 0, 0, 0x9d, 0x01, 0x2a, w & 255, w >> 8, h & 255, h >> 8]);
const webpLossless = (w: number, h: number) => {
  const bits = (w - 1) | ((h - 1) << 14);
  return riff("VP8L", [0x2f, bits & 255, (bits >> 8) & 255, (bits >> 16) & 255, (bits >>> 24) & 255]);
};
const webpExtended = (w: number, h: number) =>
  riff("VP8X", [0, 0, 0, 0, (w - 1) & 255, ((w - 1) >> 8) & 255, (w - 1) >> 16, (h - 1) & 255, ((h - 1) >> 8) & 255, (h - 1) >> 16]);
const mp4 = () => Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from("ftypM4A "), Buffer.alloc(16)]);
const progressiveJpeg = () => {
  const b = jpeg(1920, 1080);
  b[2 + 18 + 1] = 0xc2; // SOF2
  return b;
};

describe("content recognition", () => {
  const cases: Array<[string, Buffer, string | null, { width: number; height: number } | null]> = [
    ["PNG", png(33, 17), "image/png", { width: 33, height: 17 }],
    ["JPEG baseline", jpeg(640, 480), "image/jpeg", { width: 640, height: 480 }],
    ["JPEG progressive", progressiveJpeg(), "image/jpeg", { width: 1920, height: 1080 }],
    ["GIF", gif(300, 2), "image/gif", { width: 300, height: 2 }],
    ["WebP lossy", webpLossy(800, 600), "image/webp", { width: 800, height: 600 }],
    ["WebP lossless", webpLossless(4096, 1), "image/webp", { width: 4096, height: 1 }],
    ["WebP extended", webpExtended(70000, 3), "image/webp", { width: 70000, height: 3 }],
    ["WebM", webm(), "audio/webm", null],
    ["Ogg", ogg(), "audio/ogg", null],
    ["MP4", mp4(), "audio/mp4", null],
    ["PDF", pdf(), null, null],
    ["empty", Buffer.alloc(0), null, null],
    ["PNG signature only", png(1, 1).subarray(0, 8), "image/png", null],
    ["PNG of zero width", png(0, 5), "image/png", null],
    ["JPEG without a frame header", Buffer.from([0xff, 0xd8, 0xff, 0xd9]), "image/jpeg", null],
    ["RIFF that is not WebP", Buffer.concat([Buffer.from("RIFF\0\0\0\0WAVE"), Buffer.alloc(20)]), null, null],
  ];
  test("type and size from the bytes", () => {
    for (const [label, bytes, type, size] of cases) {
      assert.equal(sniffType(bytes), type, label);
      if (type?.startsWith("image/")) assert.deepEqual(imageSize(bytes, type), size, label);
    }
  });

  test("declared types are normalised", () => {
    const types: Array<[string | undefined, string]> = [
      ["Audio/WebM; codecs=opus", "audio/webm"],
      ["image/jpg", "image/jpeg"],
      [" IMAGE/PNG ", "image/png"],
      [undefined, ""],
    ];
    for (const [raw, want] of types) assert.equal(normaliseType(raw), want, String(raw));
  });
});
