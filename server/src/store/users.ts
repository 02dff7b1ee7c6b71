// Accounts: the rows, the user record the client sees, and the queries over them.
import crypto from "node:crypto";
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { type NameClash, nameKey, nameSkeleton } from "../validate.ts";

export interface UserRow {
  id: string;
  username: string;
  username_key: string;
  password_hash: string;
  is_admin: number;
  disabled: number;
  must_change_password: number;
  avatar_seq: number;
  has_avatar: number;
  read_baseline: number;
  created_at: string;
}

export interface UserRecord {
  id: string;
  username: string;
  avatar_version: number;
  is_admin: boolean;
  disabled: boolean;
}

export const userRecord = (u: UserRow): UserRecord => ({
  id: u.id,
  username: u.username,
  avatar_version: u.has_avatar ? u.avatar_seq : 0,
  is_admin: u.is_admin === 1,
  disabled: u.disabled === 1,
});

/** Voice rooms are for enabled accounts that have set their own password. */
export const mayUseVoice = (u: UserRow | undefined): boolean => u !== undefined && !u.disabled && !u.must_change_password;

const COLUMNS = `id, username, username_key, password_hash, is_admin, disabled, must_change_password, avatar_seq,
  CASE WHEN avatar IS NULL THEN 0 ELSE 1 END AS has_avatar, read_baseline, created_at`;

export class Users {
  constructor(private readonly db: Db) {}

  get(id: string): Promise<UserRow | undefined> {
    return this.db.get<UserRow>(`SELECT ${COLUMNS} FROM users WHERE id = ?`, id);
  }

  findByName(name: string): Promise<UserRow | undefined> {
    return this.db.get<UserRow>(`SELECT ${COLUMNS} FROM users WHERE username_key = ?`, nameKey(name));
  }

  list(): Promise<UserRow[]> {
    return this.db.all<UserRow>(`SELECT ${COLUMNS} FROM users ORDER BY created_at, rowid`);
  }

  async count(): Promise<number> {
    return (await this.db.get<{ n: number }>("SELECT COUNT(*) AS n FROM users"))!.n;
  }

  /** Whether another account has this name or one that looks the same; run inside the transaction that stores it. */
  async nameClash(name: string, exceptId = ""): Promise<NameClash> {
    // held to the end of the transaction that stores the name, so two look-alikes cannot pass together
    await this.db.lock("users:names");
    const row = await this.findByName(name);
    if (row !== undefined && row.id !== exceptId) return "taken";
    const lookalike = await this.db.get<{ id: string }>(
      "SELECT id FROM users WHERE username_skeleton = ? AND id != ? LIMIT 1",
      nameSkeleton(name),
      exceptId,
    );
    return lookalike ? "lookalike" : null;
  }

  /** A new account. Messages already in the channels count as read for it. Run inside a transaction with the name check. */
  async create(username: string, passwordHash: string, opts: { isAdmin?: boolean; mustChange?: boolean } = {}): Promise<UserRow> {
    const id = crypto.randomUUID();
    const last = await this.db.get<{ m: number | null }>("SELECT MAX(id) AS m FROM messages");
    await this.db.run(
      `INSERT INTO users (id, username, username_key, username_skeleton, password_hash, is_admin, must_change_password, read_baseline, created_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      id,
      username,
      nameKey(username),
      nameSkeleton(username),
      passwordHash,
      opts.isAdmin ? 1 : 0,
      opts.mustChange ? 1 : 0,
      last?.m ?? 0,
      nowIso(),
    );
    return (await this.get(id))!;
  }

  /** Gives the account a new name; the old one is remembered as a former name of this account. */
  async rename(id: string, username: string): Promise<void> {
    const old = await this.get(id);
    await this.db.run(
      "UPDATE users SET username = ?, username_key = ?, username_skeleton = ? WHERE id = ?",
      username,
      nameKey(username),
      nameSkeleton(username),
      id,
    );
    if (old && nameKey(old.username) !== nameKey(username)) {
      await this.db.run(
        `INSERT INTO former_usernames (username_key, user_id) VALUES (?, ?)
         ON CONFLICT (username_key) DO UPDATE SET user_id = excluded.user_id`,
        nameKey(old.username),
        id,
      );
    }
    // Its own new name is no longer a former one.
    await this.db.run("DELETE FROM former_usernames WHERE username_key = ? AND user_id = ?", nameKey(username), id);
  }

  /** The account that was known by this name before a rename (no account has it now). */
  async findByFormerName(name: string): Promise<UserRow | undefined> {
    const row = await this.db.get<{ user_id: string }>("SELECT user_id FROM former_usernames WHERE username_key = ?", nameKey(name));
    return row ? this.get(row.user_id) : undefined;
  }

  async setPassword(id: string, hash: string, mustChange: boolean): Promise<void> {
    await this.db.run("UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?", hash, mustChange ? 1 : 0, id);
  }

  async setDisabled(id: string, disabled: boolean): Promise<void> {
    await this.db.run("UPDATE users SET disabled = ? WHERE id = ?", disabled ? 1 : 0, id);
  }

  /** Stores a new picture under a new version number, so caches keyed by version never show an old one. */
  async setAvatar(id: string, png: Buffer | null): Promise<void> {
    if (png) await this.db.run("UPDATE users SET avatar = ?, avatar_seq = avatar_seq + 1 WHERE id = ?", png, id);
    else await this.db.run("UPDATE users SET avatar = NULL WHERE id = ?", id);
  }

  avatar(id: string): Promise<{ avatar: Buffer | null; avatar_seq: number } | undefined> {
    return this.db.get<{ avatar: Buffer | null; avatar_seq: number }>("SELECT avatar, avatar_seq FROM users WHERE id = ?", id);
  }
}
