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
  constructor(private readonly db: Db) {}

  get(id: string): Promise<ChannelRow | undefined> {
    return this.db.get<ChannelRow>("SELECT id, name, created_by, created_at FROM channels WHERE id = ?", id);
  }

  list(): Promise<ChannelRow[]> {
    return this.db.all<ChannelRow>("SELECT id, name, created_by, created_at FROM channels ORDER BY rowid");
  }

  /** Whether another channel has this name or one that looks the same; run inside the transaction that stores it. */
  async nameClash(name: string, exceptId = ""): Promise<NameClash> {
    // held to the end of the transaction that stores the name, so two look-alikes cannot pass together
    await this.db.lock("channels:names");
    const row = await this.db.get<{ id: string }>("SELECT id FROM channels WHERE name_key = ?", nameKey(name));
    if (row !== undefined && row.id !== exceptId) return "taken";
    const lookalike = await this.db.get<{ id: string }>(
      "SELECT id FROM channels WHERE name_skeleton = ? AND id != ? LIMIT 1",
      nameSkeleton(name),
      exceptId,
    );
    return lookalike ? "lookalike" : null;
  }

  async create(name: string, createdBy: string): Promise<ChannelRow> {
    const id = crypto.randomUUID();
    await this.db.run(
      "INSERT INTO channels (id, name, name_key, name_skeleton, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      id,
      name,
      nameKey(name),
      nameSkeleton(name),
      createdBy,
      nowIso(),
    );
    return (await this.get(id))!;
  }

  async rename(id: string, name: string): Promise<void> {
    await this.db.run("UPDATE channels SET name = ?, name_key = ?, name_skeleton = ? WHERE id = ?", name, nameKey(name), nameSkeleton(name), id);
  }

  async delete(id: string): Promise<void> {
    await this.db.run("DELETE FROM channels WHERE id = ?", id);
  }

  async lastMessageId(channelId: string): Promise<number> {
    return (await this.db.get<{ m: number | null }>("SELECT MAX(id) AS m FROM messages WHERE channel_id = ?", channelId))?.m ?? 0;
  }

  private async seqAt(channelId: string, id: number): Promise<number> {
    const row = await this.db.get<{ seq: number }>(
      "SELECT seq FROM messages WHERE channel_id = ? AND id <= ? ORDER BY id DESC LIMIT 1",
      channelId,
      id,
    );
    return row?.seq ?? 0;
  }

  /**
   * The channel as one user sees it: with that user's unread count, the others' messages after the
   * read marker. Counted from the per-channel message numbers (all after the marker) less the user's
   * own after it, which are few because sending marks the channel read.
   */
  async recordFor(channel: ChannelRow, userId: string, readBaseline: number): Promise<ChannelRecord> {
    const stored = await this.db.get<{ message_id: number }>(
      "SELECT message_id FROM read_markers WHERE user_id = ? AND channel_id = ?",
      userId,
      channel.id,
    );
    const marker = Math.max(stored?.message_id ?? 0, readBaseline);
    const last = await this.lastMessageId(channel.id);
    let unread = 0;
    if (last > marker) {
      const total = await this.seqAt(channel.id, last);
      const read = await this.seqAt(channel.id, marker);
      const own = await this.db.get<{ n: number }>(
        "SELECT COUNT(*) AS n FROM messages WHERE channel_id = ? AND user_id = ? AND id > ?",
        channel.id,
        userId,
        marker,
      );
      unread = total - read - (own?.n ?? 0);
    }
    return { ...channel, unread, last_message_id: last };
  }

  /** Moves the marker forward only; a marker never points past the channel's last message. */
  async markRead(userId: string, channelId: string, messageId: number): Promise<void> {
    const target = Math.min(messageId, await this.lastMessageId(channelId));
    if (target <= 0) return;
    await this.db.run(
      `INSERT INTO read_markers (user_id, channel_id, message_id) VALUES (?, ?, ?)
       ON CONFLICT (user_id, channel_id) DO UPDATE SET message_id =
         CASE WHEN excluded.message_id > read_markers.message_id THEN excluded.message_id ELSE read_markers.message_id END`,
      userId,
      channelId,
      target,
    );
  }
}
