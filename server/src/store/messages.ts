// Messages with their attachments and reactions, and the message record the client sees.
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { searchTerms } from "./searchTerms.ts";

export type MessageKind = "text" | "image" | "voice";

export interface AttachmentRecord {
  id: string;
  kind: "image" | "voice";
  mime: string;
  size: number;
  width?: number;
  height?: number;
  duration_ms?: number;
}

export interface ReactionEntry {
  emoji: string;
  user_ids: string[];
}

export interface MessageRecord {
  id: number;
  channel_id: string;
  user_id: string;
  username: string;
  body: string;
  kind: MessageKind;
  attachment: AttachmentRecord | null;
  reactions: ReactionEntry[];
  created_at: string;
  /** When its author last changed the text; null when never. */
  edited_at: string | null;
  /** Deleted: no text, no attachment, no reactions. */
  deleted: boolean;
}

interface MessageRow {
  id: number;
  channel_id: string;
  user_id: string;
  username: string;
  body: string;
  kind: MessageKind;
  created_at: string;
  edited_at: string | null;
  deleted: number;
}

export interface AttachmentRow {
  id: string;
  message_id: number | null;
  uploader_id: string;
  kind: "image" | "voice";
  mime: string;
  size: number;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  path: string | null;
}

export interface NewAttachment {
  id: string;
  kind: "image" | "voice";
  mime: string;
  size: number;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  path: string;
}

const attachmentRecord = (a: AttachmentRow): AttachmentRecord => {
  const rec: AttachmentRecord = { id: a.id, kind: a.kind, mime: a.mime, size: a.size };
  if (a.width !== null) rec.width = a.width;
  if (a.height !== null) rec.height = a.height;
  if (a.duration_ms !== null) rec.duration_ms = a.duration_ms;
  return rec;
};

export class Messages {
  private readonly latestStmt;
  private readonly beforeStmt;
  private readonly byIdStmt;
  private readonly insertStmt;
  private readonly attachmentStmt;

  constructor(private readonly db: Db) {
    const cols = "id, channel_id, user_id, username, body, kind, created_at, edited_at, deleted";
    this.latestStmt = db.prepare<[string, number], MessageRow>(`SELECT ${cols} FROM messages WHERE channel_id = ? ORDER BY id DESC LIMIT ?`);
    this.beforeStmt = db.prepare<[string, number, number], MessageRow>(
      `SELECT ${cols} FROM messages WHERE channel_id = ? AND id < ? ORDER BY id DESC LIMIT ?`,
    );
    this.byIdStmt = db.prepare<[number], MessageRow>(`SELECT ${cols} FROM messages WHERE id = ?`);
    // seq numbers a channel's messages 1, 2, 3… (a deleted message keeps its row and number).
    this.insertStmt = db.prepare<[string, string, string, string, string, string, string]>(
      `INSERT INTO messages (channel_id, user_id, username, body, kind, created_at, seq)
       VALUES (?, ?, ?, ?, ?, ?, COALESCE((SELECT seq FROM messages WHERE channel_id = ? ORDER BY id DESC LIMIT 1), 0) + 1)`,
    );
    this.attachmentStmt = db.prepare<[string], AttachmentRow>(
      "SELECT id, message_id, uploader_id, kind, mime, size, width, height, duration_ms, path FROM attachments WHERE id = ?",
    );
  }

  /** Up to `limit` messages, oldest first: the latest ones, or those older than `before`. */
  page(channelId: string, limit: number, before?: number): MessageRecord[] {
    const rows = before === undefined ? this.latestStmt.all(channelId, limit) : this.beforeStmt.all(channelId, before, limit);
    rows.reverse();
    return this.withDetails(rows);
  }

  get(id: number): MessageRecord | undefined {
    const row = this.byIdStmt.get(id);
    return row ? this.withDetails([row])[0] : undefined;
  }

  /** A plain row check (a deleted message is not there), without loading reactions or attachments. */
  inChannel(id: number, channelId: string): boolean {
    return this.db.prepare("SELECT 1 FROM messages WHERE id = ? AND channel_id = ? AND deleted = 0").get(id, channelId) !== undefined;
  }

  /** The message this user already sent with this key of theirs, if any. */
  byClientKey(userId: string, key: string): MessageRecord | undefined {
    const row = this.db.prepare<[string, string], { id: number }>("SELECT id FROM messages WHERE user_id = ? AND client_key = ?").get(userId, key);
    return row ? this.get(row.id) : undefined;
  }

  insert(
    channelId: string,
    userId: string,
    username: string,
    body: string,
    kind: MessageKind,
    attachment?: NewAttachment,
    clientKey?: string,
  ): MessageRecord {
    const id = Number(this.insertStmt.run(channelId, userId, username, body, kind, nowIso(), channelId).lastInsertRowid);
    if (clientKey) this.db.prepare("UPDATE messages SET client_key = ? WHERE id = ?").run(clientKey, id);
    this.index(id, body);
    if (attachment) {
      this.db
        .prepare(
          `INSERT INTO attachments (id, message_id, uploader_id, kind, mime, size, width, height, duration_ms, path, created_at)
           VALUES (@id, @message_id, @uploader_id, @kind, @mime, @size, @width, @height, @duration_ms, @path, @created_at)`,
        )
        .run({ ...attachment, message_id: id, uploader_id: userId, created_at: nowIso() });
    }
    return this.get(id)!;
  }

  /** Replaces a message's text; the message must exist and not be deleted. */
  edit(id: number, body: string): MessageRecord {
    this.db.prepare("UPDATE messages SET body = ?, edited_at = ? WHERE id = ? AND deleted = 0").run(body, nowIso(), id);
    this.index(id, body);
    return this.get(id)!;
  }

  /**
   * Empties a message: its text and reactions go, and its attachment row loses its file (the row stays
   * so the id is never accepted again). Returns the stored file's path to remove, if there was one.
   */
  remove(id: number): string | null {
    const file = this.db.prepare<[number], { path: string | null }>("SELECT path FROM attachments WHERE message_id = ?").get(id);
    this.db.prepare("UPDATE messages SET body = '', deleted = 1 WHERE id = ?").run(id);
    this.db.prepare("DELETE FROM reactions WHERE message_id = ?").run(id);
    this.db.prepare("DELETE FROM message_search WHERE rowid = ?").run(id);
    this.db.prepare("UPDATE attachments SET path = NULL WHERE message_id = ?").run(id);
    return file?.path ?? null;
  }

  /**
   * Messages whose words start with every one of `terms` (stems), newest first, older than `before`
   * when given. The terms are letters and digits only (searchTerms), so they are quoted as they are.
   */
  search(terms: readonly string[], limit: number, before?: number): MessageRecord[] {
    if (terms.length === 0) return [];
    const match = terms.map((t) => `"${t}"*`).join(" ");
    const rows = (
      before === undefined
        ? this.db.prepare<[string, number], { id: number }>("SELECT rowid AS id FROM message_search WHERE message_search MATCH ? ORDER BY rowid DESC LIMIT ?").all(match, limit)
        : this.db
            .prepare<[string, number, number], { id: number }>(
              "SELECT rowid AS id FROM message_search WHERE message_search MATCH ? AND rowid < ? ORDER BY rowid DESC LIMIT ?",
            )
            .all(match, before, limit)
    ).map((r) => this.byIdStmt.get(r.id)!);
    return this.withDetails(rows.filter((r) => r !== undefined && !r.deleted));
  }

  /** A message's words in the search index (a message without text has none). */
  private index(id: number, body: string): void {
    this.db.prepare("DELETE FROM message_search WHERE rowid = ?").run(id);
    const terms = searchTerms(body);
    if (terms.length) this.db.prepare("INSERT INTO message_search (rowid, terms) VALUES (?, ?)").run(id, terms.join(" "));
  }

  attachmentExists(id: string): boolean {
    return this.db.prepare("SELECT 1 FROM attachments WHERE id = ?").get(id) !== undefined;
  }

  attachment(id: string): AttachmentRow | undefined {
    return this.attachmentStmt.get(id);
  }

  /** Paths of a channel's stored files; their rows stay (without path) so the ids are never reused. */
  detachChannelFiles(channelId: string): string[] {
    const rows = this.db
      .prepare<[string], { path: string }>(
        "SELECT a.path FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.channel_id = ? AND a.path IS NOT NULL",
      )
      .all(channelId);
    this.db
      .prepare("UPDATE attachments SET path = NULL WHERE message_id IN (SELECT id FROM messages WHERE channel_id = ?)")
      .run(channelId);
    return rows.map((r) => r.path);
  }

  hasReaction(messageId: number, emoji: string, userId: string): boolean {
    return this.db.prepare("SELECT 1 FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?").get(messageId, emoji, userId) !== undefined;
  }

  /** How many different emoji the user has put on the message. */
  reactionCount(messageId: number, userId: string): number {
    return (this.db.prepare("SELECT COUNT(*) AS n FROM reactions WHERE message_id = ? AND user_id = ?").get(messageId, userId) as { n: number }).n;
  }

  /** Adds or removes one user's reaction; true when something changed. */
  setReaction(messageId: number, emoji: string, userId: string, on: boolean): boolean {
    const stmt = on
      ? "INSERT OR IGNORE INTO reactions (message_id, emoji, user_id) VALUES (?, ?, ?)"
      : "DELETE FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?";
    return this.db.prepare(stmt).run(messageId, emoji, userId).changes > 0;
  }

  private withDetails(rows: MessageRow[]): MessageRecord[] {
    if (rows.length === 0) return [];
    const ids = rows.map((r) => r.id);
    const placeholders = ids.map(() => "?").join(",");
    const attachments = new Map<number, AttachmentRow>();
    for (const a of this.db
      .prepare<number[], AttachmentRow>(
        `SELECT id, message_id, uploader_id, kind, mime, size, width, height, duration_ms, path FROM attachments WHERE message_id IN (${placeholders})`,
      )
      .all(...ids)) {
      attachments.set(a.message_id!, a);
    }
    // rowid order is arrival order: entries appear in order of their first reaction, users in order of reacting.
    const reactions = new Map<number, ReactionEntry[]>();
    for (const r of this.db
      .prepare<number[], { message_id: number; emoji: string; user_id: string }>(
        `SELECT message_id, emoji, user_id FROM reactions WHERE message_id IN (${placeholders}) ORDER BY rowid`,
      )
      .all(...ids)) {
      let list = reactions.get(r.message_id);
      if (!list) reactions.set(r.message_id, (list = []));
      let entry = list.find((e) => e.emoji === r.emoji);
      if (!entry) list.push((entry = { emoji: r.emoji, user_ids: [] }));
      entry.user_ids.push(r.user_id);
    }
    return rows.map((r) => {
      const a = r.deleted ? undefined : attachments.get(r.id);
      return { ...r, deleted: r.deleted !== 0, attachment: a ? attachmentRecord(a) : null, reactions: reactions.get(r.id) ?? [] };
    });
  }
}
