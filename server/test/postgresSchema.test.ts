// The PostgreSQL schema on a database of its own (made and dropped here, on the suite's cluster):
// created by the first start, left alone by later ones and by instances starting together, refused
// when newer than this server. Only on the PostgreSQL run: the SQLite file's migrations are in unit/schema.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe, test } from "node:test";
import pg from "pg";
import { POSTGRES_SCHEMA_VERSION, PostgresDb } from "../src/dbPostgres.ts";

const url = process.env.KELVRA_DATABASE_URL;

describe("PostgreSQL schema", { skip: url ? false : "the suite runs on SQLite" }, () => {
  test("instances starting together on an empty database migrate it once; a newer one is refused", async () => {
    const name = `kelvra_schema_${crypto.randomBytes(4).toString("hex")}`;
    const admin = new pg.Client(url);
    await admin.connect();
    // the name is made here of hex digits only
    await admin.query(`CREATE DATABASE ${name}`);
    const own = new URL(url!);
    own.pathname = `/${name}`;
    try {
      const dbs = await Promise.all([0, 1, 2].map(() => PostgresDb.open(own.href, () => undefined)));
      assert.deepEqual(await dbs[0]!.all("SELECT version FROM schema_version"), [{ version: POSTGRES_SCHEMA_VERSION }]);
      // a migrated database works as a store: the tables are there, the ids count from 1
      await dbs[1]!.run("INSERT INTO users (id, username, username_key, password_hash, created_at) VALUES ('u', 'a', 'a', 'x', 't')");
      assert.deepEqual(await dbs[2]!.all("SELECT id, is_admin, read_baseline FROM users"), [{ id: "u", is_admin: 0, read_baseline: 0 }]);
      await dbs[0]!.run("UPDATE schema_version SET version = ?", POSTGRES_SCHEMA_VERSION + 1);
      for (const db of dbs) await db.close();
      await assert.rejects(PostgresDb.open(own.href, () => undefined), /newer than this server/);
    } finally {
      await admin.query(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
      await admin.end();
    }
  });
});
