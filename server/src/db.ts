// The store's database: the interface every store uses, the SQLite file behind it and its schema.
// Migrations are numbered by their position in MIGRATIONS and recorded in PRAGMA user_version; each
// runs once, inside a transaction, in order.
import { AsyncLocalStorage } from "node:async_hooks";
import Database from "better-sqlite3";
import fs from "node:fs";
import path from "node:path";
import { PostgresDb } from "./dbPostgres.ts";
import { searchTerms } from "./store/searchTerms.ts";
import { nameKey, nameSkeleton } from "./validate.ts";

export type SqlParam = string | number | bigint | Buffer | null;

/**
 * What the stores run their SQL on. Statements use `?` placeholders. Inside `transaction`, every
 * statement of the same async flow runs in that transaction (the stores need not pass it along);
 * the transaction commits when the function's promise resolves and rolls back when it rejects.
 */
export interface Db {
  readonly engine: "sqlite" | "postgres";
  all<T>(sql: string, ...params: SqlParam[]): Promise<T[]>;
  get<T>(sql: string, ...params: SqlParam[]): Promise<T | undefined>;
  /** Runs a statement; resolves to the number of rows it changed. */
  run(sql: string, ...params: SqlParam[]): Promise<number>;
  transaction<T>(fn: (tx: Db) => Promise<T>): Promise<T>;
  /**
   * Inside a transaction: waits until no other transaction holds `key`, and holds it until this one
   * ends. For a check and the write that depends on it where no unique key can decide (a look-alike
   * name, the channel's next message number). With one SQLite file every transaction already has
   * the database to itself. Outside a transaction it does nothing.
   */
  lock(key: string): Promise<void>;
  close(): Promise<void>;
}

type Raw = Database.Database;

/** SQL, or a step that needs the server's own rules (run inside the same transaction). */
type Migration = string | ((db: Raw) => void);

/** Recomputes the unique name keys of a table; a row whose new key is already taken keeps its old one. */
function rekey(db: Raw, table: "users" | "channels", nameCol: string, keyCol: string): void {
  const rows = db.prepare(`SELECT id, ${nameCol} AS name, ${keyCol} AS key FROM ${table} ORDER BY rowid`).all() as Array<{ id: string; name: string; key: string }>;
  const taken = new Set(rows.map((r) => r.key));
  const update = db.prepare(`UPDATE ${table} SET ${keyCol} = ? WHERE id = ?`);
  for (const r of rows) {
    const key = nameKey(r.name);
    if (key === r.key || taken.has(key)) continue;
    taken.delete(r.key);
    taken.add(key);
    update.run(key, r.id);
  }
}

/** Adds a column holding each name's skeleton, filled for the rows already there, and its index. */
function addSkeletons(db: Raw, table: "users" | "channels", nameCol: string, skeletonCol: string): void {
  db.exec(`ALTER TABLE ${table} ADD COLUMN ${skeletonCol} TEXT NOT NULL DEFAULT ''`);
  reskeleton(db, table, nameCol, skeletonCol);
  db.exec(`CREATE INDEX ${table}_${skeletonCol} ON ${table}(${skeletonCol})`);
}

/** Recomputes the stored skeletons with the current rule. */
function reskeleton(db: Raw, table: "users" | "channels", nameCol: string, skeletonCol: string): void {
  const update = db.prepare(`UPDATE ${table} SET ${skeletonCol} = ? WHERE id = ?`);
  for (const r of db.prepare(`SELECT id, ${nameCol} AS name FROM ${table}`).all() as Array<{ id: string; name: string }>) {
    update.run(nameSkeleton(r.name), r.id);
  }
}

const MIGRATIONS: Migration[] = [
  // 1: accounts, sessions, invites, channels, messages, attachments, reactions, read markers
  `
  CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL,
    username_key TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_admin INTEGER NOT NULL DEFAULT 0,
    disabled INTEGER NOT NULL DEFAULT 0,
    must_change_password INTEGER NOT NULL DEFAULT 0,
    avatar_seq INTEGER NOT NULL DEFAULT 0,
    avatar BLOB,
    read_baseline INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
  );
  CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    refresh_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    expires_ms INTEGER NOT NULL
  );
  CREATE INDEX sessions_user ON sessions(user_id);
  CREATE TABLE invites (
    id TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL UNIQUE,
    note TEXT NOT NULL,
    created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    expires_ms INTEGER NOT NULL,
    used_at TEXT,
    used_by TEXT REFERENCES users(id) ON DELETE SET NULL
  );
  CREATE TABLE channels (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL UNIQUE,
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL
  );
  CREATE TABLE messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    username TEXT NOT NULL,
    body TEXT NOT NULL,
    kind TEXT NOT NULL,
    created_at TEXT NOT NULL
  );
  CREATE INDEX messages_channel ON messages(channel_id, id);
  -- Attachment rows outlive their message (message_id becomes NULL) so that an id is never accepted twice.
  CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    message_id INTEGER UNIQUE REFERENCES messages(id) ON DELETE SET NULL,
    uploader_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    mime TEXT NOT NULL,
    size INTEGER NOT NULL,
    width INTEGER,
    height INTEGER,
    duration_ms INTEGER,
    path TEXT,
    created_at TEXT NOT NULL
  );
  CREATE TABLE reactions (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    emoji TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (message_id, emoji, user_id)
  );
  CREATE TABLE read_markers (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    message_id INTEGER NOT NULL,
    PRIMARY KEY (user_id, channel_id)
  );
  `,
  // 2: per-channel message numbers, so unread counts are a subtraction instead of a scan
  `
  ALTER TABLE messages ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
  UPDATE messages SET seq = x.rn
    FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY channel_id ORDER BY id) AS rn FROM messages) AS x
    WHERE x.id = messages.id;
  CREATE INDEX messages_author ON messages(channel_id, user_id, id);
  `,
  // 3: refresh tokens rotated away, so that presenting one again is recognised as theft
  `
  CREATE TABLE retired_refresh (
    hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    retired_ms INTEGER NOT NULL
  );
  CREATE INDEX retired_refresh_session ON retired_refresh(session_id);
  `,
  // 4: name keys fold compatibility forms (fullwidth letters, ligatures) as well as case
  (db) => {
    rekey(db, "users", "username", "username_key");
    rekey(db, "channels", "name", "name_key");
  },
  // 5: what each name looks like, so a new name that only imitates a taken one can be refused.
  // Stored names stay as they are, even where two of them already look alike.
  (db) => {
    addSkeletons(db, "users", "username", "username_skeleton");
    addSkeletons(db, "channels", "name", "name_skeleton");
  },
  // 6: skeletons from Unicode's whole confusables table instead of a list of Cyrillic and Greek letters
  (db) => {
    reskeleton(db, "users", "username", "username_skeleton");
    reskeleton(db, "channels", "name", "name_skeleton");
  },
  // 7: where each account signed in from, so its owner there is spared the per-account guessing cap
  `
  CREATE TABLE signin_addresses (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    address TEXT NOT NULL,
    last_ms INTEGER NOT NULL,
    PRIMARY KEY (user_id, address)
  );
  `,
  // 8: messages edited by their author, and deleted ones (the row stays, empty, so ids and numbers hold)
  `
  ALTER TABLE messages ADD COLUMN edited_at TEXT;
  ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
  `,
  // 9: names an account had before an administrator renamed it, so a sign-in with one can say so
  `
  CREATE TABLE former_usernames (
    username_key TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE
  );
  `,
  // 10: the sender's own key of a text message, so a retry whose first try arrived does not post it twice
  `
  ALTER TABLE messages ADD COLUMN client_key TEXT;
  CREATE UNIQUE INDEX messages_client_key ON messages(user_id, client_key) WHERE client_key IS NOT NULL;
  `,
  // 11: full-text search over the messages' stemmed words (row id = message id), kept by the message store
  (db) => {
    db.exec(`
      CREATE VIRTUAL TABLE message_search USING fts5(terms, tokenize = 'unicode61 remove_diacritics 2');
      CREATE TRIGGER message_search_gone AFTER DELETE ON messages BEGIN
        DELETE FROM message_search WHERE rowid = old.id;
      END;
    `);
    const add = db.prepare("INSERT INTO message_search (rowid, terms) VALUES (?, ?)");
    for (const m of db.prepare<[], { id: number; body: string }>("SELECT id, body FROM messages WHERE deleted = 0 AND body != ''").all()) {
      add.run(m.id, searchTerms(m.body).join(" "));
    }
  },
];

export const SCHEMA_VERSION = MIGRATIONS.length;

const DB_FILE = "kelvra.sqlite3";

/**
 * The data folder and the database files are the owner's alone, whatever they were before: they
 * hold password hashes and every message. SQLite gives its -wal and -shm files the mode of the main
 * file, so that one is created (or corrected) first.
 */
function ownerOnly(dataDir: string): void {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dataDir, 0o700);
  fs.closeSync(fs.openSync(path.join(dataDir, DB_FILE), "a", 0o600));
  for (const name of [DB_FILE, `${DB_FILE}-wal`, `${DB_FILE}-shm`, `${DB_FILE}-journal`]) {
    try {
      fs.chmodSync(path.join(dataDir, name), 0o600);
    } catch {
      // not there
    }
  }
}

/** The SQLite file of a data folder, migrated, as the driver's own handle. */
export function openSqlite(dataDir: string): Raw {
  ownerOnly(dataDir);
  const db = new Database(path.join(dataDir, DB_FILE));
  db.pragma("journal_mode = WAL");
  db.pragma("synchronous = NORMAL");
  db.pragma("foreign_keys = ON");
  db.pragma("busy_timeout = 5000");
  migrate(db);
  return db;
}

export function openDb(dataDir: string): Db {
  return new SqliteDb(openSqlite(dataDir));
}

/** The store a configuration names: PostgreSQL at `databaseUrl`, else the SQLite file in the data folder. */
export async function openStore(dataDir: string, databaseUrl: string | null, log: (line: string) => void): Promise<Db> {
  return databaseUrl ? PostgresDb.open(databaseUrl, log) : openDb(dataDir);
}

/**
 * A migrated SQLite database as the stores use it. Statements run at once (SQLite is in-process);
 * while a transaction is open, statements from other async flows wait until it ends, so nothing
 * else lands inside it on the one connection.
 */
export class SqliteDb implements Db {
  readonly engine = "sqlite";
  private readonly statements = new Map<string, Database.Statement>();
  /** Set in the flow of the open transaction; `open` turns false at its end (work it started may outlive it). */
  private readonly inTx = new AsyncLocalStorage<{ open: boolean }>();
  private open: Promise<void> | null = null;

  constructor(private readonly raw: Raw) {}

  private statement(sql: string): Database.Statement {
    let st = this.statements.get(sql);
    if (!st) this.statements.set(sql, (st = this.raw.prepare(sql)));
    return st;
  }

  /** Runs `fn` now when no other flow's transaction is open, else when it has ended. */
  private async turn<T>(fn: () => T): Promise<T> {
    if (!this.inTx.getStore()?.open) while (this.open) await this.open;
    return fn();
  }

  all<T>(sql: string, ...params: SqlParam[]): Promise<T[]> {
    return this.turn(() => this.statement(sql).all(...params) as T[]);
  }

  get<T>(sql: string, ...params: SqlParam[]): Promise<T | undefined> {
    return this.turn(() => this.statement(sql).get(...params) as T | undefined);
  }

  run(sql: string, ...params: SqlParam[]): Promise<number> {
    return this.turn(() => this.statement(sql).run(...params).changes);
  }

  async transaction<T>(fn: (tx: Db) => Promise<T>): Promise<T> {
    if (this.inTx.getStore()?.open) return fn(this);
    while (this.open) await this.open;
    let end!: () => void;
    this.open = new Promise<void>((resolve) => (end = resolve));
    try {
      this.raw.exec("BEGIN IMMEDIATE");
      try {
        const t = { open: true };
        let result: T;
        try {
          result = await this.inTx.run(t, () => fn(this));
        } finally {
          t.open = false;
        }
        this.raw.exec("COMMIT");
        return result;
      } catch (err) {
        if (this.raw.inTransaction) this.raw.exec("ROLLBACK");
        throw err;
      }
    } finally {
      this.open = null;
      end();
    }
  }

  async lock(): Promise<void> {}

  async close(): Promise<void> {
    while (this.open) await this.open;
    this.raw.close();
  }
}

export function migrate(db: Raw, target = MIGRATIONS.length): void {
  const current = db.pragma("user_version", { simple: true }) as number;
  if (current > MIGRATIONS.length) {
    throw new Error(`the database has schema version ${current}, newer than this server (${MIGRATIONS.length})`);
  }
  for (let v = current; v < target; v++) {
    db.transaction(() => {
      const step = MIGRATIONS[v]!;
      if (typeof step === "string") db.exec(step);
      else step(db);
      db.pragma(`user_version = ${v + 1}`);
    })();
  }
}

export const nowIso = (): string => new Date().toISOString();
