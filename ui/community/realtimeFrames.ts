// The realtime protocol's frames: one JSON object of text per frame, its field `t` naming the type.

export type ClientFrame =
  | { t: "auth"; token: string }
  | { t: "ping" }
  | { t: "media"; camera: boolean; screen: boolean; muted: boolean; deafened: boolean };

export const SERVER_FRAME_TYPES = [
  "ready",
  "message",
  "reaction",
  "message_edited",
  "message_deleted",
  "presence",
  "voice",
  "voice_media",
  "channel_created",
  "channel_updated",
  "channel_deleted",
  "user_created",
  "user_updated",
  "invites_changed",
  "resync",
  "kicked",
  "auth_failed",
] as const;

export type ServerFrameType = (typeof SERVER_FRAME_TYPES)[number];

/**
 * A server frame whose type is known. Its other fields are still unchecked: whoever applies a frame
 * reads them through the record normalisers.
 */
export interface ServerFrame {
  t: ServerFrameType;
  [field: string]: unknown;
}

/** Parses one received text; null for anything that is not a JSON object of a known type. */
export function parseServerFrame(data: unknown): ServerFrame | null {
  if (typeof data !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const t = (value as { t?: unknown }).t;
  if (typeof t !== "string" || !(SERVER_FRAME_TYPES as readonly string[]).includes(t)) return null;
  return value as ServerFrame;
}
