import { describe, expect, test } from "vitest";
import { screenPreset } from "../../core/settings";
import { defaultScreenEncoding, screenEncoding, screenPublishOptions } from "./screenEncoding";

describe("screen share encoding", () => {
  const base30 = defaultScreenEncoding(30);

  test.each([
    ["nothing stored", null, base30],
    ["not JSON", "{codec", base30],
    ["not an object", '"vp9"', base30],
    ["unknown values are ignored", '{"codec":"h265","contentHint":"fast","degradation":"any","simulcast":"yes","maxBitrate":"9"}', base30],
    ["a bitrate out of bounds is ignored", '{"maxBitrate":5}', base30],
    ["a bitrate", '{"maxBitrate":2500000}', { ...base30, maxBitrate: 2_500_000 }],
    ["a codec", '{"codec":"vp9"}', { ...base30, codec: "vp9" }],
    ["every field", '{"codec":"h264","contentHint":"text","degradation":"balanced","simulcast":true}', { codec: "h264", contentHint: "text", degradation: "balanced", simulcast: true }],
  ])("%s", (_, stored, want) => {
    expect(screenEncoding(30, stored)).toEqual(want);
  });

  test("a bitrate of its own replaces the preset's", () => {
    const o = screenPublishOptions(1, screenPreset("1080p30"), { ...base30, maxBitrate: 2_000_000 });
    expect(o.screenShareEncoding).toEqual({ maxBitrate: 2_000_000, maxFramerate: 30 });
  });

  test("shares are AV1 by default, one layer, motion for a fast preset and detail for the others", () => {
    expect(base30).toMatchObject({ codec: "av1", simulcast: false });
    expect(defaultScreenEncoding(60).contentHint).toBe("motion");
    expect(base30.contentHint).toBe("detail");
  });

  test.each([
    ["vp8", false],
    ["vp9", true],
    ["h264", true],
    ["av1", true],
  ] as const)("%s is published at the preset's bitrate and rate, backed by VP8: %s", (codec, backed) => {
    const preset = screenPreset("1080p30");
    const o = screenPublishOptions(3, preset, { ...base30, codec });
    const encoding = { maxBitrate: preset.bitrate, maxFramerate: preset.fps };
    expect(o).toMatchObject({ name: "screen:3", videoCodec: codec, simulcast: false, screenShareEncoding: encoding, degradationPreference: "maintain-resolution" });
    expect(o.backupCodec).toEqual(backed ? { codec: "vp8", encoding } : false);
  });
});
