// The community server's message records as the chat uses them, and the normalisation every record gets
// on its way into the store (users, channels and media states are the community's records, re-exported
// here). Server JSON keeps its snake_case field names.

export {
  normalizeChannel,
  normalizeMedia,
  normalizeUser,
  sortUsers,
  UNKNOWN_USER,
  type Channel,
  type MediaState,
  type User,
} from "../community/records";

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
  /** When its author last changed the text; null when never. */
  edited_at: string | null;
  /** Deleted by its author or an administrator: kept for the history's order, never shown. */
  deleted: boolean;
}

export const PAGE_SIZE = 50;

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
    edited_at: typeof m.edited_at === "string" && m.edited_at ? m.edited_at : null,
    deleted: m.deleted === true,
  };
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

/** Collapses runs of white space and trims: how channel names are cleaned before a rename. */
export function cleanChannelName(name: string): string {
  return name.replace(/\s+/g, " ").trim();
}
