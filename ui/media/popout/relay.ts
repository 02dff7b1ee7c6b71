// The relay between the main window and its pop-out windows: the messages both sides exchange over the
// same-origin BroadcastChannel, their checks, the negotiation generation, and the pop-out window's
// label and title. Pure functions, no browser objects.
import { fnv1a32 } from "../../core/settings";

export const RELAY_CHANNEL = "kelvra-popout";

const KEY_MAX = 200;
const SDP_MIN = 4;
const SDP_MAX = 100_000;
const CANDIDATE_MAX = 2000;
const TITLE_MAX = 120;
const IDENTITY_MAX = 200;
const GEN_MAX = 0xffff_ffff;
export const VOLUME_MAX = 2;
export const FRAME_MIN = 2;
export const FRAME_MAX = 7680;

export interface RelayCandidate {
  candidate: string;
  sdpMid: string | null;
  sdpMLineIndex: number | null;
}

export type RelayMessage =
  | { t: "hello"; key: string; gen: number }
  | { t: "offer"; key: string; sdp: string }
  | { t: "answer"; key: string; sdp: string }
  | { t: "ice"; key: string; candidate: RelayCandidate; gen: number }
  | { t: "meta"; key: string; title: string; identity: string; volume: number }
  | { t: "volume"; key: string; volume: number }
  | { t: "size"; key: string; width: number; height: number }
  | { t: "wake"; key: string }
  | { t: "closed"; key: string }
  | { t: "bye"; key: string };

export type RelayType = RelayMessage["t"];

type Fields = Record<string, unknown>;

function isObject(v: unknown): v is Fields {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A stream key: a string that, trimmed, is 1..200 characters long. Null otherwise. */
export function relayKey(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const key = v.trim();
  return key.length >= 1 && key.length <= KEY_MAX ? key : null;
}

function generation(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= GEN_MAX ? v : null;
}

/** SDP text without a leading byte-order mark: 4..100000 characters starting with "v=0". */
function sdpText(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const sdp = v.startsWith("\uFEFF") ? v.slice(1) : v;
  return sdp.length >= SDP_MIN && sdp.length <= SDP_MAX && sdp.startsWith("v=0") ? sdp : null;
}

function boundedText(v: unknown, max: number): string | null {
  return typeof v === "string" && v.length <= max ? v : null;
}

/** A finite number clamped to 0..2; null when not a finite number. */
export function relayVolume(v: unknown): number | null {
  if (typeof v !== "number" || !Number.isFinite(v)) return null;
  return Math.min(VOLUME_MAX, Math.max(0, v));
}

function frameSide(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= FRAME_MIN && v <= FRAME_MAX ? v : null;
}

function candidateOf(v: unknown): RelayCandidate | null {
  if (!isObject(v)) return null;
  const candidate = boundedText(v.candidate, CANDIDATE_MAX);
  if (candidate === null) return null;
  const mid = v.sdpMid;
  if (mid !== undefined && mid !== null && typeof mid !== "string") return null;
  const index = v.sdpMLineIndex;
  if (index !== undefined && index !== null && (typeof index !== "number" || !Number.isFinite(index))) return null;
  return { candidate, sdpMid: mid ?? null, sdpMLineIndex: index ?? null };
}

/** The message when `data` follows its type's rule, else null (the caller ignores it). */
export function parseRelayMessage(data: unknown): RelayMessage | null {
  if (!isObject(data)) return null;
  const key = relayKey(data.key);
  if (key === null) return null;
  switch (data.t) {
    case "hello": {
      const gen = generation(data.gen);
      return gen === null ? null : { t: "hello", key, gen };
    }
    case "offer":
    case "answer": {
      const sdp = sdpText(data.sdp);
      return sdp === null ? null : { t: data.t, key, sdp };
    }
    case "ice": {
      const candidate = candidateOf(data.candidate);
      const gen = generation(data.gen);
      return candidate === null || gen === null ? null : { t: "ice", key, candidate, gen };
    }
    case "meta": {
      const title = boundedText(data.title, TITLE_MAX);
      const identity = boundedText(data.identity, IDENTITY_MAX);
      const volume = relayVolume(data.volume);
      return title === null || identity === null || volume === null ? null : { t: "meta", key, title, identity, volume };
    }
    case "volume": {
      const volume = relayVolume(data.volume);
      return volume === null ? null : { t: "volume", key, volume };
    }
    case "size": {
      const width = frameSide(data.width);
      const height = frameSide(data.height);
      return width === null || height === null ? null : { t: "size", key, width, height };
    }
    case "wake":
    case "closed":
    case "bye":
      return { t: data.t, key };
    default:
      return null;
  }
}

/** The next negotiation generation: +1 modulo 2^32, never 0. */
export function nextGen(gen: number): number {
  const next = (gen + 1) % 0x1_0000_0000;
  return next === 0 ? 1 : next;
}

const LABEL_KEY_MAX = 24;
const LABEL_MAX = 80;

/** "popout-" + FNV-1a of the key in 8 hex digits + "-" + the key's [A-Za-z0-9_-] characters (≤ 24). */
export function popoutLabel(key: string): string {
  const hash = fnv1a32(key).toString(16).padStart(8, "0");
  const tail = key.replace(/[^A-Za-z0-9_-]/g, "").slice(0, LABEL_KEY_MAX);
  return `popout-${hash}${tail ? `-${tail}` : ""}`.slice(0, LABEL_MAX);
}

/** "Вы" for one's own stream, else the name (or "Участник"), then " · " and the label when there is one. */
export function popoutTitle(entry: { local: boolean; name: string; label: string }): string {
  const who = entry.local ? "Вы" : entry.name.trim() || "Участник";
  return entry.label ? `${who} · ${entry.label}` : who;
}

/** The page address a pop-out window loads for a stream key. */
export function popoutUrl(key: string): string {
  return `index.html?popout=${encodeURIComponent(key)}`;
}

export interface FrameSize {
  width: number;
  height: number;
}

const clampSide = (v: number, min: number): number => Math.min(FRAME_MAX, Math.max(min, Math.round(v)));

/**
 * The size of the main window's hidden video of a popped-out stream: the pop-out's reported size (each
 * side 2..7680), or before any report the track's own size but at least 1280 × 720.
 */
export function sizerSize(reported: FrameSize | null, track: { width?: number; height?: number } | null): FrameSize {
  if (reported) return { width: clampSide(reported.width, FRAME_MIN), height: clampSide(reported.height, FRAME_MIN) };
  const w = track?.width;
  const h = track?.height;
  return {
    width: clampSide(typeof w === "number" && Number.isFinite(w) ? w : 0, 1280),
    height: clampSide(typeof h === "number" && Number.isFinite(h) ? h : 0, 720),
  };
}

/** The size a pop-out reports for its video element, or null when a side is below 2. */
export function reportedSize(width: number, height: number): FrameSize | null {
  const w = Math.round(width);
  const h = Math.round(height);
  if (!(w >= FRAME_MIN && h >= FRAME_MIN)) return null;
  return { width: Math.min(FRAME_MAX, w), height: Math.min(FRAME_MAX, h) };
}
