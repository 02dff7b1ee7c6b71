// The store on a PostgreSQL server (KELVRA_DATABASE_URL), for several server instances sharing one
// database. Same tables and rules as the SQLite file; its migrations are numbered by their position
// in MIGRATIONS and recorded in the schema_version table.
//
// Transactions run READ COMMITTED. A check and the write that depends on it hold against another
// instance doing the same at the same moment by a unique key (a name taken, a client key), by a
// conditional write (an invite still unused, a refresh token still current), or by Db.lock (a
// look-alike name, the channel's next message number), taken before the check. A transaction that
// loses a race on a unique key, or a deadlock, is rolled back and its function run again from the
// start, where it sees the winner's rows.
import { AsyncLocalStorage } from "node:async_hooks";
import pg from "pg";
import type { Db, SqlParam } from "./db.ts";

/** The schema as of the SQLite file's version 11, then the same later steps. */
const MIGRATIONS: string[] = [
  // 1: everything the SQLite file has after its eleventh migration. `rowid` columns keep arrival order
  // where SQLite's own rowid does; messages carry their search words as a tsvector.
  `
  CREATE TABLE users (
    rowid BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL,
    username_key TEXT NOT NULL UNIQUE,
    username_skeleton TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL,
    is_admin INTEGER NOT NULL DEFAULT 0,
    disabled INTEGER NOT NULL DEFAULT 0,
    must_change_password INTEGER NOT NULL DEFAULT 0,
    avatar_seq INTEGER NOT NULL DEFAULT 0,
    avatar BYTEA,
    read_baseline BIGINT NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
  );
  CREATE INDEX users_username_skeleton ON users(username_skeleton);
  CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    refresh_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    expires_ms BIGINT NOT NULL
  );
  CREATE INDEX sessions_user ON sessions(user_id);
  CREATE TABLE retired_refresh (
    hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    retired_ms BIGINT NOT NULL
  );
  CREATE INDEX retired_refresh_session ON retired_refresh(session_id);
  CREATE TABLE invites (
    rowid BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL UNIQUE,
    note TEXT NOT NULL,
    created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    expires_ms BIGINT NOT NULL,
    used_at TEXT,
    used_by TEXT REFERENCES users(id) ON DELETE SET NULL
  );
  CREATE TABLE channels (
    rowid BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL UNIQUE,
    name_skeleton TEXT NOT NULL DEFAULT '',
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL
  );
  CREATE INDEX channels_name_skeleton ON channels(name_skeleton);
  CREATE TABLE messages (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    username TEXT NOT NULL,
    body TEXT NOT NULL,
    kind TEXT NOT NULL,
    created_at TEXT NOT NULL,
    seq BIGINT NOT NULL,
    edited_at TEXT,
    deleted INTEGER NOT NULL DEFAULT 0,
    client_key TEXT,
    terms TSVECTOR,
    UNIQUE (channel_id, seq)
  );
  CREATE INDEX messages_channel ON messages(channel_id, id);
  CREATE INDEX messages_author ON messages(channel_id, user_id, id);
  CREATE UNIQUE INDEX messages_client_key ON messages(user_id, client_key) WHERE client_key IS NOT NULL;
  CREATE INDEX messages_terms ON messages USING GIN (terms);
  CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    message_id BIGINT UNIQUE REFERENCES messages(id) ON DELETE SET NULL,
    uploader_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    mime TEXT NOT NULL,
    size BIGINT NOT NULL,
    width INTEGER,
    height INTEGER,
    duration_ms INTEGER,
    path TEXT,
    created_at TEXT NOT NULL
  );
  CREATE TABLE reactions (
    rowid BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    message_id BIGINT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    emoji TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (message_id, emoji, user_id)
  );
  CREATE TABLE read_markers (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    message_id BIGINT NOT NULL,
    PRIMARY KEY (user_id, channel_id)
  );
  CREATE TABLE signin_addresses (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    address TEXT NOT NULL,
    last_ms BIGINT NOT NULL,
    PRIMARY KEY (user_id, address)
  );
  CREATE TABLE former_usernames (
    username_key TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE
  );
  `,
];

export const POSTGRES_SCHEMA_VERSION = MIGRATIONS.length;

/** Held while migrating, so instances starting together migrate one after the other. */
const MIGRATION_LOCK = 0x4b656c76;

/** Serialization failures, deadlocks, and a unique key taken by a transaction that committed meanwhile. */
const RETRIED = new Set(["40001", "40P01", "23505"]);
const ATTEMPTS = 30;

const sqlState = (err: unknown): string | undefined =>
  typeof err === "object" && err !== null && "code" in err && typeof err.code === "string" ? err.code : undefined;

/** `?` placeholders become `$1`, `$2`…; the store's statements have no `?` inside their literals. */
function numbered(sql: string): string {
  let n = 0;
  return sql.replace(/\?/g, () => `$${++n}`);
}

export class PostgresDb implements Db {
  readonly engine = "postgres";
  /** The open transaction of this async flow; `open` turns false at its end (work it started may outlive it). */
  private readonly tx = new AsyncLocalStorage<{ client: pg.PoolClient; open: boolean }>();

  private constructor(private readonly pool: pg.Pool) {}

  /** Connects, and brings the schema up to this server's version. */
  static async open(url: string, log: (line: string) => void): Promise<PostgresDb> {
    const types = {
      getTypeParser: ((oid: number, format?: string) =>
        // 64-bit integers (ids, counts, times in ms) as numbers; all of them stay far below 2^53.
        oid === pg.types.builtins.INT8 ? (v: string) => Number(v) : pg.types.getTypeParser(oid, format as "text")) as typeof pg.types.getTypeParser,
    };
    const pool = new pg.Pool({ connectionString: url, types, max: 10 });
    // A connection lost while idle in the pool is replaced on next use; it must not end the process.
    pool.on("error", (err) => log(`database: idle connection lost: ${err.message}`));
    const db = new PostgresDb(pool);
    try {
      await db.migrate();
    } catch (err) {
      await pool.end();
      throw err;
    }
    return db;
  }

  private async migrate(): Promise<void> {
    const client = await this.pool.connect();
    try {
      await client.query("BEGIN");
      await client.query("SELECT pg_advisory_xact_lock($1)", [MIGRATION_LOCK]);
      await client.query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      const rows = (await client.query<{ version: number }>("SELECT version FROM schema_version")).rows;
      if (rows.length === 0) await client.query("INSERT INTO schema_version (version) VALUES (0)");
      const current = rows[0]?.version ?? 0;
      if (current > MIGRATIONS.length) {
        throw new Error(`the database has schema version ${current}, newer than this server (${MIGRATIONS.length})`);
      }
      for (let v = current; v < MIGRATIONS.length; v++) await client.query(MIGRATIONS[v]!);
      await client.query("UPDATE schema_version SET version = $1", [MIGRATIONS.length]);
      await client.query("COMMIT");
    } catch (err) {
      await client.query("ROLLBACK").catch(() => undefined);
      throw err;
    } finally {
      client.release();
    }
  }

  private async query<T>(sql: string, params: SqlParam[]): Promise<pg.QueryResult<T & pg.QueryResultRow>> {
    const on = this.current() ?? this.pool;
    return on.query<T & pg.QueryResultRow>(numbered(sql), params);
  }

  async all<T>(sql: string, ...params: SqlParam[]): Promise<T[]> {
    return (await this.query<T>(sql, params)).rows;
  }

  async get<T>(sql: string, ...params: SqlParam[]): Promise<T | undefined> {
    return (await this.query<T>(sql, params)).rows[0];
  }

  async run(sql: string, ...params: SqlParam[]): Promise<number> {
    return (await this.query(sql, params)).rowCount ?? 0;
  }

  private current(): pg.PoolClient | undefined {
    const t = this.tx.getStore();
    return t?.open ? t.client : undefined;
  }

  async transaction<T>(fn: (tx: Db) => Promise<T>): Promise<T> {
    if (this.current()) return fn(this);
    const client = await this.pool.connect();
    let broken = false;
    try {
      for (let attempt = 1; ; attempt++) {
        try {
          await client.query("BEGIN");
          const t = { client, open: true };
          let result: T;
          try {
            result = await this.tx.run(t, () => fn(this));
          } finally {
            t.open = false;
          }
          await client.query("COMMIT");
          return result;
        } catch (err) {
          broken = !(await client.query("ROLLBACK").then(() => true, () => false));
          const code = sqlState(err) ?? "";
          // a unique key met again and again is a real clash, not a race
          if (broken || !RETRIED.has(code) || attempt >= (code === "23505" ? 3 : ATTEMPTS)) throw err;
          // a short random pause, growing with each try, so racing instances fall out of step
          await new Promise((r) => setTimeout(r, Math.random() * Math.min(2 * attempt, 20)));
        }
      }
    } finally {
      client.release(broken);
    }
  }

  async lock(key: string): Promise<void> {
    if (!this.current()) return; // nothing to hold it to
    await this.query("SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", [key]);
  }

  close(): Promise<void> {
    return this.pool.end();
  }
}
