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
  avatar IS NOT NULL AS has_avatar, read_baseline, created_at`;

export class Users {
  private readonly byId;
  private readonly byKey;
  private readonly all;
  private readonly insertStmt;
  private readonly lastMessageId;

  constructor(private readonly db: Db) {
    this.byId = db.prepare<[string], UserRow>(`SELECT ${COLUMNS} FROM users WHERE id = ?`);
    this.byKey = db.prepare<[string], UserRow>(`SELECT ${COLUMNS} FROM users WHERE username_key = ?`);
    this.all = db.prepare<[], UserRow>(`SELECT ${COLUMNS} FROM users ORDER BY created_at, rowid`);
    this.insertStmt = db.prepare(
      `INSERT INTO users (id, username, username_key, username_skeleton, password_hash, is_admin, must_change_password, read_baseline, created_at)
       VALUES (@id, @username, @username_key, @username_skeleton, @password_hash, @is_admin, @must_change_password, @read_baseline, @created_at)`,
    );
    this.lastMessageId = db.prepare<[], { m: number | null }>("SELECT MAX(id) AS m FROM messages");
  }

  get(id: string): UserRow | undefined {
    return this.byId.get(id);
  }

  findByName(name: string): UserRow | undefined {
    return this.byKey.get(nameKey(name));
  }

  list(): UserRow[] {
    return this.all.all();
  }

  count(): number {
    return (this.db.prepare("SELECT COUNT(*) AS n FROM users").get() as { n: number }).n;
  }

  /** Whether another account has this name or one that looks the same; run inside the transaction that stores it. */
  nameClash(name: string, exceptId = ""): NameClash {
    const row = this.findByName(name);
    if (row !== undefined && row.id !== exceptId) return "taken";
    const lookalike = this.db
      .prepare<[string, string], { id: string }>("SELECT id FROM users WHERE username_skeleton = ? AND id != ? LIMIT 1")
      .get(nameSkeleton(name), exceptId);
    return lookalike ? "lookalike" : null;
  }

  /** A new account. Messages already in the channels count as read for it. Run inside a transaction with the name check. */
  create(username: string, passwordHash: string, opts: { isAdmin?: boolean; mustChange?: boolean } = {}): UserRow {
    const id = crypto.randomUUID();
    this.insertStmt.run({
      id,
      username,
      username_key: nameKey(username),
      username_skeleton: nameSkeleton(username),
      password_hash: passwordHash,
      is_admin: opts.isAdmin ? 1 : 0,
      must_change_password: opts.mustChange ? 1 : 0,
      read_baseline: this.lastMessageId.get()?.m ?? 0,
      created_at: nowIso(),
    });
    return this.get(id)!;
  }

  /** Gives the account a new name; the old one is remembered as a former name of this account. */
  rename(id: string, username: string): void {
    const old = this.get(id);
    this.db
      .prepare("UPDATE users SET username = ?, username_key = ?, username_skeleton = ? WHERE id = ?")
      .run(username, nameKey(username), nameSkeleton(username), id);
    if (old && nameKey(old.username) !== nameKey(username)) {
      this.db.prepare("INSERT OR REPLACE INTO former_usernames (username_key, user_id) VALUES (?, ?)").run(nameKey(old.username), id);
    }
    // Its own new name is no longer a former one.
    this.db.prepare("DELETE FROM former_usernames WHERE username_key = ? AND user_id = ?").run(nameKey(username), id);
  }

  /** The account that was known by this name before a rename (no account has it now). */
  findByFormerName(name: string): UserRow | undefined {
    const row = this.db.prepare<[string], { user_id: string }>("SELECT user_id FROM former_usernames WHERE username_key = ?").get(nameKey(name));
    return row ? this.get(row.user_id) : undefined;
  }

  setPassword(id: string, hash: string, mustChange: boolean): void {
    this.db.prepare("UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?").run(hash, mustChange ? 1 : 0, id);
  }

  setDisabled(id: string, disabled: boolean): void {
    this.db.prepare("UPDATE users SET disabled = ? WHERE id = ?").run(disabled ? 1 : 0, id);
  }

  /** Stores a new picture under a new version number, so caches keyed by version never show an old one. */
  setAvatar(id: string, png: Buffer | null): void {
    if (png) this.db.prepare("UPDATE users SET avatar = ?, avatar_seq = avatar_seq + 1 WHERE id = ?").run(png, id);
    else this.db.prepare("UPDATE users SET avatar = NULL WHERE id = ?").run(id);
  }

  avatar(id: string): { avatar: Buffer | null; avatar_seq: number } | undefined {
    return this.db.prepare<[string], { avatar: Buffer | null; avatar_seq: number }>("SELECT avatar, avatar_seq FROM users WHERE id = ?").get(id);
  }
}
