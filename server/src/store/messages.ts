// Messages with their attachments and reactions, and the message record the client sees.
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { indexedForm, searchTerms } from "./searchTerms.ts";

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

/**
 * PostgreSQL's index of a message: its stems as lexemes taken as they are (no parser, no dictionary),
 * from one `?` holding them space-separated; none ('') gives NULL.
 */
const TSVECTOR = "array_to_tsvector(string_to_array(NULLIF(?, ''), ' '))";
/** A lexeme has at most 2 KB. */
const lexemes = (body: string): string =>
  searchTerms(body)
    .map(indexedForm)
    .filter((t) => Buffer.byteLength(t) < 2048)
    .join(" ");

const COLS = "id, channel_id, user_id, username, body, kind, created_at, edited_at, deleted";
const ATTACHMENT_COLS = "id, message_id, uploader_id, kind, mime, size, width, height, duration_ms, path";

export class Messages {
  constructor(private readonly db: Db) {}

  /** Up to `limit` messages, oldest first: the latest ones, or those older than `before`. */
  async page(channelId: string, limit: number, before?: number): Promise<MessageRecord[]> {
    const rows =
      before === undefined
        ? await this.db.all<MessageRow>(`SELECT ${COLS} FROM messages WHERE channel_id = ? ORDER BY id DESC LIMIT ?`, channelId, limit)
        : await this.db.all<MessageRow>(`SELECT ${COLS} FROM messages WHERE channel_id = ? AND id < ? ORDER BY id DESC LIMIT ?`, channelId, before, limit);
    rows.reverse();
    return this.withDetails(rows);
  }

  private row(id: number): Promise<MessageRow | undefined> {
    return this.db.get<MessageRow>(`SELECT ${COLS} FROM messages WHERE id = ?`, id);
  }

  async get(id: number): Promise<MessageRecord | undefined> {
    const row = await this.row(id);
    return row ? (await this.withDetails([row]))[0] : undefined;
  }

  /** A plain row check (a deleted message is not there), without loading reactions or attachments. */
  async inChannel(id: number, channelId: string): Promise<boolean> {
    return (await this.db.get("SELECT 1 FROM messages WHERE id = ? AND channel_id = ? AND deleted = 0", id, channelId)) !== undefined;
  }

  /** The message's number in its channel (1, 2, 3…). */
  async seqOf(id: number): Promise<number | undefined> {
    return (await this.db.get<{ seq: number }>("SELECT seq FROM messages WHERE id = ?", id))?.seq;
  }

  /** The message this user already sent with this key of theirs, if any. */
  async byClientKey(userId: string, key: string): Promise<MessageRecord | undefined> {
    const row = await this.db.get<{ id: number }>("SELECT id FROM messages WHERE user_id = ? AND client_key = ?", userId, key);
    return row ? this.get(row.id) : undefined;
  }

  /** Stores a message under its channel's next number; run inside a transaction with what goes with it. */
  async insert(
    channelId: string,
    userId: string,
    username: string,
    body: string,
    kind: MessageKind,
    attachment?: NewAttachment,
    clientKey?: string,
  ): Promise<MessageRecord> {
    // seq numbers a channel's messages 1, 2, 3… (a deleted message keeps its row and number); one
    // insert at a time per channel reads the last number and takes the next.
    await this.db.lock(`messages:${channelId}`);
    const postgres = this.db.engine === "postgres";
    const { id } = (await this.db.get<{ id: number }>(
      `INSERT INTO messages (channel_id, user_id, username, body, kind, created_at, client_key, seq${postgres ? ", terms" : ""})
       VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE((SELECT seq FROM messages WHERE channel_id = ? ORDER BY id DESC LIMIT 1), 0) + 1${postgres ? `, ${TSVECTOR}` : ""})
       RETURNING id`,
      channelId,
      userId,
      username,
      body,
      kind,
      nowIso(),
      clientKey ?? null,
      channelId,
      ...(postgres ? [lexemes(body)] : []),
    ))!;
    if (!postgres) await this.index(id, body);
    if (attachment) {
      await this.db.run(
        `INSERT INTO attachments (id, message_id, uploader_id, kind, mime, size, width, height, duration_ms, path, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
        attachment.id,
        id,
        userId,
        attachment.kind,
        attachment.mime,
        attachment.size,
        attachment.width,
        attachment.height,
        attachment.duration_ms,
        attachment.path,
        nowIso(),
      );
    }
    return (await this.get(id))!;
  }

  /** Replaces a message's text; the message must exist and not be deleted. */
  async edit(id: number, body: string): Promise<MessageRecord> {
    return this.db.transaction(async () => {
      await this.db.run("UPDATE messages SET body = ?, edited_at = ? WHERE id = ? AND deleted = 0", body, nowIso(), id);
      await this.index(id, body);
      return (await this.get(id))!;
    });
  }

  /**
   * Empties a message: its text and reactions go, and its attachment row loses its file (the row stays
   * so the id is never accepted again). Returns the stored file's path to remove, if there was one.
   */
  async remove(id: number): Promise<string | null> {
    const file = await this.db.get<{ path: string | null }>("SELECT path FROM attachments WHERE message_id = ?", id);
    await this.db.run("UPDATE messages SET body = '', deleted = 1 WHERE id = ?", id);
    await this.db.run("DELETE FROM reactions WHERE message_id = ?", id);
    await this.index(id, "");
    await this.db.run("UPDATE attachments SET path = NULL WHERE message_id = ?", id);
    return file?.path ?? null;
  }

  /**
   * Messages whose words start with every one of `terms` (stems), newest first, older than `before`
   * when given. The terms are letters and digits only (searchTerms), so they are quoted as they are.
   */
  async search(terms: readonly string[], limit: number, before?: number): Promise<MessageRecord[]> {
    if (terms.length === 0) return [];
    return this.withDetails(this.db.engine === "postgres" ? await this.searchPostgres(terms, limit, before) : await this.searchSqlite(terms, limit, before));
  }

  private async searchSqlite(terms: readonly string[], limit: number, before?: number): Promise<MessageRow[]> {
    const match = terms.map((t) => `"${t}"*`).join(" ");
    const ids =
      before === undefined
        ? await this.db.all<{ id: number }>("SELECT rowid AS id FROM message_search WHERE message_search MATCH ? ORDER BY rowid DESC LIMIT ?", match, limit)
        : await this.db.all<{ id: number }>(
            "SELECT rowid AS id FROM message_search WHERE message_search MATCH ? AND rowid < ? ORDER BY rowid DESC LIMIT ?",
            match,
            before,
            limit,
          );
    const rows: MessageRow[] = [];
    for (const { id } of ids) {
      const r = await this.row(id);
      if (r !== undefined && !r.deleted) rows.push(r);
    }
    return rows;
  }

  /** Every term as a prefix of some word, as text read as a tsquery (quoted lexemes: nothing is parsed or stemmed again). */
  private searchPostgres(terms: readonly string[], limit: number, before?: number): Promise<MessageRow[]> {
    const query = terms.map((t) => `'${indexedForm(t).replaceAll("'", "''").replaceAll("\\", "\\\\")}':*`).join(" & ");
    return this.db.all<MessageRow>(
      `SELECT ${COLS} FROM messages WHERE terms @@ ?::tsquery AND id < ? AND deleted = 0 ORDER BY id DESC LIMIT ?`,
      query,
      before ?? Number.MAX_SAFE_INTEGER,
      limit,
    );
  }

  /** A message's words in the search index (a message without text has none). */
  private async index(id: number, body: string): Promise<void> {
    if (this.db.engine === "postgres") {
      await this.db.run(`UPDATE messages SET terms = ${TSVECTOR} WHERE id = ?`, lexemes(body), id);
      return;
    }
    const terms = searchTerms(body);
    await this.db.run("DELETE FROM message_search WHERE rowid = ?", id);
    if (terms.length) await this.db.run("INSERT INTO message_search (rowid, terms) VALUES (?, ?)", id, terms.join(" "));
  }

  async attachmentExists(id: string): Promise<boolean> {
    return (await this.db.get("SELECT 1 FROM attachments WHERE id = ?", id)) !== undefined;
  }

  attachment(id: string): Promise<AttachmentRow | undefined> {
    return this.db.get<AttachmentRow>(`SELECT ${ATTACHMENT_COLS} FROM attachments WHERE id = ?`, id);
  }

  /** Paths of a channel's stored files; their rows stay (without path) so the ids are never reused. */
  async detachChannelFiles(channelId: string): Promise<string[]> {
    const rows = await this.db.all<{ path: string }>(
      "SELECT a.path FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.channel_id = ? AND a.path IS NOT NULL",
      channelId,
    );
    await this.db.run("UPDATE attachments SET path = NULL WHERE message_id IN (SELECT id FROM messages WHERE channel_id = ?)", channelId);
    return rows.map((r) => r.path);
  }

  async hasReaction(messageId: number, emoji: string, userId: string): Promise<boolean> {
    return (await this.db.get("SELECT 1 FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?", messageId, emoji, userId)) !== undefined;
  }

  /** How many different emoji the user has put on the message. */
  async reactionCount(messageId: number, userId: string): Promise<number> {
    return (await this.db.get<{ n: number }>("SELECT COUNT(*) AS n FROM reactions WHERE message_id = ? AND user_id = ?", messageId, userId))!.n;
  }

  /** Adds or removes one user's reaction; true when something changed. */
  async setReaction(messageId: number, emoji: string, userId: string, on: boolean): Promise<boolean> {
    const stmt = on
      ? "INSERT INTO reactions (message_id, emoji, user_id) VALUES (?, ?, ?) ON CONFLICT DO NOTHING"
      : "DELETE FROM reactions WHERE message_id = ? AND emoji = ? AND user_id = ?";
    return (await this.db.run(stmt, messageId, emoji, userId)) > 0;
  }

  private async withDetails(rows: MessageRow[]): Promise<MessageRecord[]> {
    if (rows.length === 0) return [];
    const ids = rows.map((r) => r.id);
    const placeholders = ids.map(() => "?").join(",");
    const attachments = new Map<number, AttachmentRow>();
    for (const a of await this.db.all<AttachmentRow>(`SELECT ${ATTACHMENT_COLS} FROM attachments WHERE message_id IN (${placeholders})`, ...ids)) {
      attachments.set(a.message_id!, a);
    }
    // rowid order is arrival order: entries appear in order of their first reaction, users in order of reacting.
    const reactions = new Map<number, ReactionEntry[]>();
    for (const r of await this.db.all<{ message_id: number; emoji: string; user_id: string }>(
      `SELECT message_id, emoji, user_id FROM reactions WHERE message_id IN (${placeholders}) ORDER BY rowid`,
      ...ids,
    )) {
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
