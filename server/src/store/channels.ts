// Channels and each user's read marker in them.
import crypto from "node:crypto";
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { type NameClash, nameKey, nameSkeleton } from "../validate.ts";

export interface ChannelRow {
  id: string;
  name: string;
  created_by: string;
  created_at: string;
}

export interface ChannelRecord extends ChannelRow {
  unread: number;
  last_message_id: number;
}

export class Channels {
  private readonly lastId;
  private readonly seqAt;
  private readonly ownAfter;
  private readonly markerStmt;
  private readonly byId;

  constructor(private readonly db: Db) {
    this.byId = db.prepare<[string], ChannelRow>("SELECT id, name, created_by, created_at FROM channels WHERE id = ?");
    this.lastId = db.prepare<[string], { m: number | null }>("SELECT MAX(id) AS m FROM messages WHERE channel_id = ?");
    this.seqAt = db.prepare<[string, number], { seq: number }>(
      "SELECT seq FROM messages WHERE channel_id = ? AND id <= ? ORDER BY id DESC LIMIT 1",
    );
    this.ownAfter = db.prepare<[string, string, number], { n: number }>(
      "SELECT COUNT(*) AS n FROM messages WHERE channel_id = ? AND user_id = ? AND id > ?",
    );
    this.markerStmt = db.prepare<[string, string], { message_id: number }>(
      "SELECT message_id FROM read_markers WHERE user_id = ? AND channel_id = ?",
    );
  }

  get(id: string): ChannelRow | undefined {
    return this.byId.get(id);
  }

  list(): ChannelRow[] {
    return this.db.prepare<[], ChannelRow>("SELECT id, name, created_by, created_at FROM channels ORDER BY rowid").all();
  }

  /** Whether another channel has this name or one that looks the same; run inside the transaction that stores it. */
  nameClash(name: string, exceptId = ""): NameClash {
    const row = this.db.prepare<[string], { id: string }>("SELECT id FROM channels WHERE name_key = ?").get(nameKey(name));
    if (row !== undefined && row.id !== exceptId) return "taken";
    const lookalike = this.db
      .prepare<[string, string], { id: string }>("SELECT id FROM channels WHERE name_skeleton = ? AND id != ? LIMIT 1")
      .get(nameSkeleton(name), exceptId);
    return lookalike ? "lookalike" : null;
  }

  create(name: string, createdBy: string): ChannelRow {
    const id = crypto.randomUUID();
    this.db
      .prepare("INSERT INTO channels (id, name, name_key, name_skeleton, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .run(id, name, nameKey(name), nameSkeleton(name), createdBy, nowIso());
    return this.get(id)!;
  }

  rename(id: string, name: string): void {
    this.db
      .prepare("UPDATE channels SET name = ?, name_key = ?, name_skeleton = ? WHERE id = ?")
      .run(name, nameKey(name), nameSkeleton(name), id);
  }

  delete(id: string): void {
    this.db.prepare("DELETE FROM channels WHERE id = ?").run(id);
  }

  lastMessageId(channelId: string): number {
    return this.lastId.get(channelId)?.m ?? 0;
  }

  /**
   * The channel as one user sees it: with that user's unread count, the others' messages after the
   * read marker. Counted from the per-channel message numbers (all after the marker) less the user's
   * own after it, which are few because sending marks the channel read.
   */
  recordFor(channel: ChannelRow, userId: string, readBaseline: number): ChannelRecord {
    const marker = Math.max(this.markerStmt.get(userId, channel.id)?.message_id ?? 0, readBaseline);
    const last = this.lastMessageId(channel.id);
    let unread = 0;
    if (last > marker) {
      const total = this.seqAt.get(channel.id, last)?.seq ?? 0;
      const read = this.seqAt.get(channel.id, marker)?.seq ?? 0;
      unread = total - read - (this.ownAfter.get(channel.id, userId, marker)?.n ?? 0);
    }
    return { ...channel, unread, last_message_id: last };
  }

  /** Moves the marker forward only; a marker never points past the channel's last message. */
  markRead(userId: string, channelId: string, messageId: number): void {
    const target = Math.min(messageId, this.lastMessageId(channelId));
    if (target <= 0) return;
    this.db
      .prepare(
        `INSERT INTO read_markers (user_id, channel_id, message_id) VALUES (?, ?, ?)
         ON CONFLICT (user_id, channel_id) DO UPDATE SET message_id = MAX(message_id, excluded.message_id)`,
      )
      .run(userId, channelId, target);
  }
}
