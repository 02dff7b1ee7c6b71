// How a screen share is encoded: the codec, the track's content hint, what the encoder gives up first
// when it runs short, and the publish options built from them. The defaults are the product's; a
// developer (and the share benchmark) can try others through one local storage entry, whose values are
// only ever picked from the lists below.
import { Track, type TrackPublishOptions } from "livekit-client";
import type { ScreenPreset } from "../../core/settings";
import { readStorage } from "../../core/storage";
import { contentHint } from "./sources";

export const SCREEN_CODECS = ["vp8", "vp9", "h264", "av1"] as const;
export const CONTENT_HINTS = ["detail", "text", "motion"] as const;
export const DEGRADATIONS = ["maintain-resolution", "maintain-framerate", "balanced"] as const;

export type ScreenCodec = (typeof SCREEN_CODECS)[number];
export type ScreenContentHint = (typeof CONTENT_HINTS)[number];
export type ScreenDegradation = (typeof DEGRADATIONS)[number];

export interface ScreenEncoding {
  codec: ScreenCodec;
  contentHint: ScreenContentHint;
  degradation: ScreenDegradation;
  /** Lower layers beside the full picture (the camera's way); off, a share is one layer at the preset's size. */
  simulcast: boolean;
  /** Bits a second the picture may take; unset, the preset's. */
  maxBitrate?: number;
}

const MIN_BITRATE = 100_000;
const MAX_BITRATE = 100_000_000;

/** Local storage entry (JSON, any subset of `ScreenEncoding`) that overrides the defaults. */
export const SCREEN_ENCODING_KEY = "kelvra.dev.screenEncoding";

/**
 * The defaults for a preset's frame rate. AV1 (libaom in the engine, with its tools for screen content)
 * encodes a 1080p page of text in the least CPU per frame of the four codecs the engine sends, at the
 * same picture quality, so it carries the most frames a second on a small machine (ui/media/BENCHMARKS.md).
 * Fast-moving presets say so to the encoder (the SDK says "motion" for AV1 shares anyway).
 */
export function defaultScreenEncoding(fps: number): ScreenEncoding {
  return { codec: "av1", contentHint: contentHint(fps), degradation: "maintain-resolution", simulcast: false };
}

function pick<T extends string>(allowed: readonly T[], value: unknown, fallback: T): T {
  return allowed.find((a) => a === value) ?? fallback;
}

/** The defaults with whatever valid fields the stored override has; anything else is ignored. */
export function screenEncoding(fps: number, stored: string | null): ScreenEncoding {
  const base = defaultScreenEncoding(fps);
  if (!stored) return base;
  let o: unknown;
  try {
    o = JSON.parse(stored);
  } catch {
    return base;
  }
  if (typeof o !== "object" || o === null) return base;
  const r = o as Record<string, unknown>;
  return {
    codec: pick(SCREEN_CODECS, r.codec, base.codec),
    contentHint: pick(CONTENT_HINTS, r.contentHint, base.contentHint),
    degradation: pick(DEGRADATIONS, r.degradation, base.degradation),
    simulcast: typeof r.simulcast === "boolean" ? r.simulcast : base.simulcast,
    ...(typeof r.maxBitrate === "number" && Number.isInteger(r.maxBitrate) && r.maxBitrate >= MIN_BITRATE && r.maxBitrate <= MAX_BITRATE ? { maxBitrate: r.maxBitrate } : {}),
  };
}

/** The encoding in effect for a preset on this machine. */
export function currentScreenEncoding(preset: ScreenPreset): ScreenEncoding {
  return screenEncoding(preset.fps, readStorage(SCREEN_ENCODING_KEY));
}

/**
 * Publish options of a share's picture. A codec other than VP8 keeps VP8 as the SDK's backup, so
 * viewers whose engine cannot decode the first choice still get the share.
 */
export function screenPublishOptions(id: number, preset: ScreenPreset, e: ScreenEncoding): TrackPublishOptions {
  const encoding = { maxBitrate: e.maxBitrate ?? preset.bitrate, maxFramerate: preset.fps };
  return {
    source: Track.Source.ScreenShare,
    name: `screen:${id}`,
    videoCodec: e.codec,
    backupCodec: e.codec === "vp8" ? false : { codec: "vp8", encoding },
    simulcast: e.simulcast,
    degradationPreference: e.degradation,
    screenShareEncoding: encoding,
    videoEncoding: encoding,
  };
}
