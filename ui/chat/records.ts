// The community server's records as the chat uses them, and the normalisation every record gets on
// its way into the store. Server JSON keeps its snake_case field names.

import type { User } from "../core/types";

export type { User };

export interface Channel {
  id: string;
  name: string;
  created_by: string;
  created_at: string;
  unread: number;
  last_message_id: number;
}

export interface Attachment {
  id: string;
  mime: string;
  width?: number;
  height?: number;
  duration_ms?: number;
}

export interface ReactionEntry {
  emoji: string;
  user_ids: string[];
}

export type MessageKind = "text" | "image" | "voice";

export interface Message {
  id: number;
  channel_id: string;
  user_id: string;
  username: string;
  body: string;
  kind: MessageKind;
  attachment: Attachment | null;
  reactions: ReactionEntry[];
  created_at: string;
}

/** Media state of one user in a voice room. */
export interface MediaState {
  camera: boolean;
  screen: boolean;
  muted: boolean;
  deafened: boolean;
}

export const PAGE_SIZE = 50;
export const UNKNOWN_USER = "Неизвестный";

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
}

function normalizeAttachment(v: unknown): Attachment | null {
  if (!isRecord(v) || v.id === undefined || v.id === null) return null;
  const a: Attachment = { id: text(v.id), mime: text(v.mime) };
  if (typeof v.width === "number") a.width = v.width;
  if (typeof v.height === "number") a.height = v.height;
  if (typeof v.duration_ms === "number") a.duration_ms = v.duration_ms;
  return a;
}

function normalizeReactions(v: unknown): ReactionEntry[] {
  if (!Array.isArray(v)) return [];
  const out: ReactionEntry[] = [];
  for (const r of v) {
    if (!isRecord(r) || typeof r.emoji !== "string" || !Array.isArray(r.user_ids)) continue;
    const ids = r.user_ids.filter((u): u is string => typeof u === "string");
    if (ids.length) out.push({ emoji: r.emoji, user_ids: ids });
  }
  return out;
}

/** Brings a message record from the server into the shape the store relies on. */
export function normalizeMessage(raw: unknown): Message {
  const m = isRecord(raw) ? raw : {};
  const kind = m.kind === "image" || m.kind === "voice" ? m.kind : "text";
  return {
    id: num(m.id),
    channel_id: text(m.channel_id),
    user_id: text(m.user_id),
    username: text(m.username),
    body: typeof m.body === "string" ? m.body : "",
    kind,
    attachment: normalizeAttachment(m.attachment),
    reactions: normalizeReactions(m.reactions),
    created_at: text(m.created_at),
  };
}

export function normalizeUser(raw: unknown): User {
  const u = isRecord(raw) ? raw : {};
  return {
    id: text(u.id),
    username: text(u.username),
    avatar_version: num(u.avatar_version),
    is_admin: u.is_admin === true,
    disabled: u.disabled === true,
  };
}

export function normalizeChannel(raw: unknown): Channel {
  const c = isRecord(raw) ? raw : {};
  return {
    id: text(c.id),
    name: text(c.name),
    created_by: text(c.created_by),
    created_at: text(c.created_at),
    unread: Math.max(0, num(c.unread)),
    last_message_id: num(c.last_message_id),
  };
}

export function normalizeMedia(raw: unknown): MediaState {
  const m = isRecord(raw) ? raw : {};
  return { camera: m.camera === true, screen: m.screen === true, muted: m.muted === true, deafened: m.deafened === true };
}

/** The short text notifications show for a message. */
export function previewText(m: Pick<Message, "kind" | "body">): string {
  if (m.kind === "image") {
    const caption = m.body.trim();
    return caption ? `📷 Изображение — ${caption}` : "📷 Изображение";
  }
  if (m.kind === "voice") return "🎤 Голосовое сообщение";
  return m.body;
}

/** Unread badge text: the count, or "99+" above 99. */
export function unreadBadge(count: number): string {
  return count > 99 ? "99+" : String(count);
}

const collator = new Intl.Collator("ru", { sensitivity: "base" });

/** Users sorted by name with Russian collation, ignoring case and accents. */
export function sortUsers(users: Iterable<User>): User[] {
  return [...users].sort((a, b) => collator.compare(a.username, b.username) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** Collapses runs of white space and trims: how channel names are cleaned before a rename. */
export function cleanChannelName(name: string): string {
  return name.replace(/\s+/g, " ").trim();
}
