// The local settings record, its defaults and bounds, the quality presets, the storage keys and the
// key formats used inside the settings maps. Pure: no Svelte, no storage access.

export const SETTINGS_KEY = "kelvra.settings.v1";
export const API_URL_KEY = "kelvra.apiUrl";
export const STRIP_COLLAPSED_KEY = "kelvra.call.stripCollapsed";
export const RECENT_EMOJI_KEY = "kelvra.emoji.recent";
export const DEV_REFRESH_KEY = "kelvra.dev.refresh";

export type NoiseMode = "off" | "standard" | "enhanced";
export type InputMode = "always" | "vad" | "ptt";
export type CameraResolution = "480p" | "720p" | "1080p";
export type ScreenProfile = "720p30" | "1080p30" | "1080p60" | "1440p30";
export type NetworkMode = "auto" | "relay";

export interface Settings {
  inputDeviceId: string;
  outputDeviceId: string;
  noiseMode: NoiseMode;
  echoCancellation: boolean;
  autoGain: boolean;
  inputVolume: number;
  outputVolume: number;
  inputMode: InputMode;
  vadThresholdDb: number;
  autoSensitivity: boolean;
  pttKey: string;
  pttReleaseDelayMs: number;
  userVolumes: Record<string, number>;
  userMuted: Record<string, boolean>;
  streamVolumes: Record<string, number>;
  voiceSounds: boolean;
  mutedTalkHint: boolean;
  cameraDeviceId: string;
  cameraResolution: CameraResolution;
  screenProfile: ScreenProfile;
  screenShareAudio: boolean;
  captureProtection: boolean;
  drawAllowed: boolean;
  drawColorIndex: number | null;
  screenNames: Record<string, string>;
  networkMode: NetworkMode;
  closeToTray: boolean;
  autostart: boolean;
  notifications: boolean;
}

export function defaultSettings(): Settings {
  return {
    inputDeviceId: "default",
    outputDeviceId: "default",
    noiseMode: "enhanced",
    echoCancellation: true,
    autoGain: true,
    inputVolume: 1,
    outputVolume: 1,
    inputMode: "vad",
    vadThresholdDb: -52,
    autoSensitivity: true,
    pttKey: "F9",
    pttReleaseDelayMs: 200,
    userVolumes: {},
    userMuted: {},
    streamVolumes: {},
    voiceSounds: true,
    mutedTalkHint: true,
    cameraDeviceId: "default",
    cameraResolution: "720p",
    screenProfile: "1080p30",
    screenShareAudio: false,
    captureProtection: false,
    drawAllowed: false,
    drawColorIndex: null,
    screenNames: {},
    networkMode: "auto",
    closeToTray: true,
    autostart: false,
    notifications: true,
  };
}

/** Bounds applied by the readers of each numeric field (stored values are not checked at load). */
export const SETTING_BOUNDS = {
  inputVolume: { min: 0, max: 2, step: 0.05 },
  outputVolume: { min: 0, max: 1, step: 0.05 },
  vadThresholdDb: { min: -80, max: -20, step: 1 },
  pttReleaseDelayMs: { min: 0, max: 800, step: 50 },
  personVolume: { min: 0, max: 2, step: 0.05 },
} as const;

export interface ScreenPreset {
  key: ScreenProfile;
  label: string;
  width: number;
  height: number;
  fps: number;
  bitrate: number;
  jpegQuality: number;
}

export const SCREEN_PRESETS: readonly ScreenPreset[] = [
  { key: "720p30", label: "720p, 30 к/с (≈2,5 Мбит/с)", width: 1280, height: 720, fps: 30, bitrate: 2_500_000, jpegQuality: 72 },
  { key: "1080p30", label: "1080p, 30 к/с (≈5 Мбит/с)", width: 1920, height: 1080, fps: 30, bitrate: 5_000_000, jpegQuality: 72 },
  { key: "1080p60", label: "1080p, 60 к/с (≈8 Мбит/с)", width: 1920, height: 1080, fps: 60, bitrate: 8_000_000, jpegQuality: 72 },
  { key: "1440p30", label: "1440p, 30 к/с (≈50 Мбит/с)", width: 2560, height: 1440, fps: 30, bitrate: 50_000_000, jpegQuality: 90 },
];

export interface CameraPreset {
  key: CameraResolution;
  width: number;
  height: number;
  bitrate: number;
}

export const CAMERA_PRESETS: readonly CameraPreset[] = [
  { key: "480p", width: 854, height: 480, bitrate: 700_000 },
  { key: "720p", width: 1280, height: 720, bitrate: 1_500_000 },
  { key: "1080p", width: 1920, height: 1080, bitrate: 3_000_000 },
];

/** The preset of a stored profile; an unknown value falls back to the default profile. */
export function screenPreset(key: unknown): ScreenPreset {
  return SCREEN_PRESETS.find((p) => p.key === key) ?? (SCREEN_PRESETS[1] as ScreenPreset);
}

/** The preset of a stored camera resolution; an unknown value falls back to the default. */
export function cameraPreset(key: unknown): CameraPreset {
  return CAMERA_PRESETS.find((p) => p.key === key) ?? (CAMERA_PRESETS[1] as CameraPreset);
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * Lays a stored record over the defaults (shallow: a stored map replaces the default map whole; fields
 * the defaults do not know stay in the record). Anything unreadable gives the defaults.
 */
export function loadSettingsText(text: string | null | undefined): Settings {
  const base = defaultSettings();
  if (text == null) return base;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return base;
  }
  if (!isPlainObject(parsed)) return base;
  return { ...base, ...parsed } as Settings;
}

/** A volume as players use it: clamped to 0 … max; missing or non-finite gives 1. */
export function clampVolume(value: unknown, max = 2): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  return Math.min(max, Math.max(0, value));
}

/** A number clamped to [min, max]; non-finite or non-numbers give the fallback. */
export function clampNumber(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

/** The ink colour index when it is an integer 0 … 7, else null (own-id colour). */
export function drawColorIndexOf(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 7 ? value : null;
}

const SCREEN_AUDIO_TRACK = /^screen-audio:\d+$/;

/** Per-stream volume key: identity + ":" + track name for "screen-audio:<digits>", else identity + ":screen". */
export function streamVolumeKey(identity: string, trackName: string): string {
  return SCREEN_AUDIO_TRACK.test(trackName) ? `${identity}:${trackName}` : `${identity}:screen`;
}

/** FNV-1a, 32 bits, over UTF-16 code units; unsigned result. */
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** Source key of a monitor: trimmed name + "#" + width + "x" + height, or "id:" + id when the name is blank. */
export function monitorSourceKey(name: string, width: number, height: number, id: number): string {
  const n = name.trim();
  return n ? `${n}#${width}x${height}` : `id:${id}`;
}

/** Source key of a window: "win:" + app (trimmed, ≤80) + "#" + hex FNV-1a of app + "\n" + title (trimmed, ≤200). */
export function windowSourceKey(appName: string, title: string): string {
  const app = appName.trim().slice(0, 80);
  const t = title.trim().slice(0, 200);
  return `win:${app}#${fnv1a32(`${app}\n${t}`).toString(16)}`;
}

/** Screen names are trimmed and cut to 40 characters; an empty result means "no name". */
export function normaliseScreenName(name: string): string {
  return name.trim().slice(0, 40);
}

const MODIFIER_CODES = new Set([
  "ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight",
  "MetaLeft", "MetaRight", "OSLeft", "OSRight", "AltGraph", "CapsLock", "Fn", "FnLock",
]);

export interface ShortcutKeyEvent {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The push-to-talk shortcut text of a key press, or null for a lone modifier (or no physical code). */
export function shortcutFromEvent(e: ShortcutKeyEvent): string | null {
  if (!e.code || MODIFIER_CODES.has(e.code)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Control");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  parts.push(e.code);
  return parts.join("+");
}

/** How a shortcut is shown to the user: Control+KeyV → Ctrl+V, Digit1 → 1, Numpad1 → Num 1. */
export function shortcutDisplay(shortcut: string): string {
  return shortcut
    .split("+")
    .map((part) => {
      if (part === "Control") return "Ctrl";
      if (part === "Super") return "Win";
      if (part === "Backquote") return "`";
      const letter = /^Key([A-Z])$/.exec(part);
      if (letter) return letter[1] as string;
      const digit = /^Digit([0-9])$/.exec(part);
      if (digit) return digit[1] as string;
      if (part.startsWith("Numpad")) return `Num ${part.slice(6)}`;
      return part;
    })
    .join("+");
}

export const RECENT_EMOJI_LIMIT = 16;

/** Recent emoji from stored text: non-empty strings of a JSON array, at most 16; anything else gives []. */
export function parseRecentEmoji(text: string | null | undefined): string[] {
  if (text == null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((e): e is string => typeof e === "string" && e.length > 0).slice(0, RECENT_EMOJI_LIMIT);
}

/** Puts an emoji first, without its earlier occurrence, keeping at most 16. */
export function withRecentEmoji(list: readonly string[], emoji: string): string[] {
  return [emoji, ...list.filter((e) => e !== emoji)].slice(0, RECENT_EMOJI_LIMIT);
}
