// The ink message on the topic "kelvra.draw": coordinates, stroke ids carrying the colour, encoding,
// and the strict checks every received message must pass.
import { isColorIndex } from "./palette";

export const INK_TOPIC = "kelvra.draw";
export const MESSAGE_MAX_BYTES = 2000;
export const POINTS_PER_MESSAGE = 48;
export const STREAM_KEY_MAX = 200;
export const COORD_SCALE = 10000;
const COLOR_STEP = 4294967296;
const ID_MAX = Number.MAX_SAFE_INTEGER;

export function encodeCoord(fraction: number): number {
  if (!Number.isFinite(fraction)) return 0;
  return Math.round(Math.min(1, Math.max(0, fraction)) * COORD_SCALE);
}

export function decodeCoord(value: number): number {
  if (value <= 0) return 0;
  if (value >= COORD_SCALE) return 1;
  return value / COORD_SCALE;
}

/** The wire id of a stroke: its number plus (colour + 1) × 2^32; null when that passes 2^53 − 1. */
export function strokeWireId(seq: number, colorIndex: number): number | null {
  const id = seq + (colorIndex + 1) * COLOR_STEP;
  return Number.isSafeInteger(id) && id <= ID_MAX ? id : null;
}

/** The colour a wire id carries, else null. */
export function colorOfWireId(id: number): number | null {
  if (id < COLOR_STEP) return null;
  const q = Math.floor(id / COLOR_STEP);
  return q >= 1 && q <= 8 ? q - 1 : null;
}

export function validStreamKey(key: unknown): key is string {
  return typeof key === "string" && key.length >= 1 && key.length <= STREAM_KEY_MAX;
}

export interface InkMessage {
  stream: string;
  id: number;
  /** Flat x, y fractions 0..1. */
  points: number[];
  color: number | null;
}

/** Encodes up to 48 points; null when the message would be invalid or larger than 2000 bytes. */
export function encodeInkMessage(stream: string, id: number, points: readonly number[]): Uint8Array<ArrayBuffer> | null {
  if (!validStreamKey(stream) || !Number.isSafeInteger(id) || id < 0) return null;
  if (points.length < 2 || points.length % 2 !== 0 || points.length > POINTS_PER_MESSAGE * 2) return null;
  const text = JSON.stringify({ v: 1, s: stream, i: id, p: points.map(encodeCoord) });
  const bytes = new TextEncoder().encode(text);
  return bytes.length <= MESSAGE_MAX_BYTES ? bytes : null;
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

function validCoords(p: unknown): p is number[] {
  if (!Array.isArray(p) || p.length < 2 || p.length > POINTS_PER_MESSAGE * 2 || p.length % 2 !== 0) return false;
  return p.every((n) => typeof n === "number" && Number.isInteger(n) && n >= 0 && n <= COORD_SCALE);
}

/** A received payload as an ink message, or null when any rule is broken. */
export function decodeInkMessage(bytes: Uint8Array): InkMessage | null {
  if (bytes.length < 1 || bytes.length > MESSAGE_MAX_BYTES) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(strictUtf8.decode(bytes));
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return null;
  const m = parsed as Record<string, unknown>;
  const keys = Object.keys(m);
  const hasColor = Object.hasOwn(m, "c");
  if (keys.length !== (hasColor ? 5 : 4)) return null;
  if (!["v", "s", "i", "p"].every((k) => Object.hasOwn(m, k))) return null;
  if (hasColor && !isColorIndex(m.c)) return null;
  if (m.v !== 1 || !validStreamKey(m.s)) return null;
  if (typeof m.i !== "number" || !Number.isSafeInteger(m.i) || m.i < 0) return null;
  if (!validCoords(m.p)) return null;
  return { stream: m.s, id: m.i, points: m.p.map(decodeCoord), color: hasColor ? (m.c as number) : colorOfWireId(m.i) };
}
