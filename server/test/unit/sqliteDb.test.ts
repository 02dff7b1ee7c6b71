import assert from "node:assert/strict";
import { describe, test } from "node:test";
import Database from "better-sqlite3";
import { SqliteDb } from "../../src/db.ts";

describe("the SQLite store's transactions", () => {
  test("while one is open, other flows' statements wait and are not part of it", async () => {
    const db = new SqliteDb(new Database(":memory:"));
    await db.run("CREATE TABLE t (v TEXT)");
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const tx = db.transaction(async () => {
      await db.run("INSERT INTO t VALUES ('in the transaction')");
      await held;
      throw new Error("rolled back");
    });
    // started while the transaction is open: it must neither land inside it nor see its row
    const outside = db.run("INSERT INTO t VALUES ('outside')").then(() => db.all<{ v: string }>("SELECT v FROM t"));
    const nested = db.transaction(async () => db.get<{ n: number }>("SELECT COUNT(*) AS n FROM t"));
    release();
    await assert.rejects(tx, /rolled back/);
    assert.deepEqual(await outside, [{ v: "outside" }]);
    assert.deepEqual(await nested, { n: 1 });
    await db.close();
  });
});
