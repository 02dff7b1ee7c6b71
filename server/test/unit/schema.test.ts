// The SQLite file's migrations, on in-memory files (PostgreSQL's schema: ../postgresSchema.test.ts).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import Database from "better-sqlite3";
import { SCHEMA_VERSION, SqliteDb, migrate } from "../../src/db.ts";
import { Channels } from "../../src/store/channels.ts";
import { Messages } from "../../src/store/messages.ts";
import { Users } from "../../src/store/users.ts";
import type { NameClash } from "../../src/validate.ts";

describe("schema migrations", () => {
  test("a version-1 file with messages gains per-channel numbers and correct unread counts", async () => {
    const db = new Database(":memory:");
    migrate(db, 1);
    db.prepare("INSERT INTO users (id, username, username_key, password_hash, created_at) VALUES ('u1','a','a','x','t'), ('u2','b','b','x','t')").run();
    db.prepare("INSERT INTO channels (id, name, name_key, created_by, created_at) VALUES ('c1','one','one','u1','t'), ('c2','two','two','u1','t')").run();
    const add = db.prepare("INSERT INTO messages (channel_id, user_id, username, body, kind, created_at) VALUES (?, ?, 'x', 'b', 'text', 't')");
    // interleaved channels: ids are global, numbers must be per channel
    for (const [c, u] of [["c1", "u1"], ["c2", "u1"], ["c1", "u2"], ["c1", "u1"], ["c2", "u2"]] as const) add.run(c, u);
    migrate(db);
    assert.equal(db.pragma("user_version", { simple: true }), SCHEMA_VERSION);
    const seqs = db.prepare("SELECT channel_id, seq FROM messages ORDER BY id").all();
    assert.deepEqual(seqs, [
      { channel_id: "c1", seq: 1 },
      { channel_id: "c2", seq: 1 },
      { channel_id: "c1", seq: 2 },
      { channel_id: "c1", seq: 3 },
      { channel_id: "c2", seq: 2 },
    ]);
    // new messages continue each channel's numbering
    const messages = new Messages(new SqliteDb(db));
    await messages.insert("c2", "u1", "a", "после", "text");
    assert.deepEqual(db.prepare("SELECT seq FROM messages WHERE channel_id = 'c2' ORDER BY id").pluck().all(), [1, 2, 3]);
    // the messages from before the search index are found, newest first, beside the new one
    assert.deepEqual((await messages.search(["b"], 10)).map((m) => m.id), [5, 4, 3, 2, 1]);
    assert.deepEqual((await messages.search(["посл"], 10)).map((m) => m.body), ["после"]);

    const channels = new Channels(new SqliteDb(db));
    const unread = async (user: string, channel: string) => (await channels.recordFor((await channels.get(channel))!, user, 0)).unread;
    const cases: Array<[string, string, number]> = [
      ["u2", "c1", 2], // u1's two messages in c1
      ["u1", "c1", 1],
      ["u2", "c2", 2],
      ["u1", "c2", 1],
    ];
    for (const [user, channel, want] of cases) assert.equal(await unread(user, channel), want, `${user} in ${channel}`);
    await channels.markRead("u2", "c1", 3);
    assert.equal(await unread("u2", "c1"), 1);
    db.close();
  });

  test("names already stored keep working and get their skeletons; a new look-alike is refused", async () => {
    const db = new Database(":memory:");
    migrate(db, 4);
    // two accounts that already look alike: both stay as they are
    db.prepare("INSERT INTO users (id, username, username_key, password_hash, created_at) VALUES ('u1','ace','ace','x','t'), ('u2','асе','асе','x','t')").run();
    db.prepare("INSERT INTO channels (id, name, name_key, created_by, created_at) VALUES ('c1','Игры CS','игры cs','u1','t')").run();
    migrate(db);
    assert.deepEqual(db.prepare("SELECT username, username_skeleton FROM users ORDER BY id").all(), [
      { username: "ace", username_skeleton: "ace" },
      { username: "асе", username_skeleton: "ace" },
    ]);
    const users = new Users(new SqliteDb(db));
    const channels = new Channels(new SqliteDb(db));
    const cases: Array<[string, NameClash]> = [
      ["ACE", "taken"],
      ["АСЕ", "taken"], // same letters as u2, other case
      ["ΑΣΕ", null], // Greek sigma is no c
      ["aсe", "lookalike"], // mixed scripts are refused earlier; the skeleton still matches
      ["ace2", null],
    ];
    for (const [name, want] of cases) assert.equal(await users.nameClash(name), want, name);
    assert.equal(await users.nameClash("асе", "u2"), "lookalike"); // renaming u2 to itself still sees u1
    assert.equal(await channels.nameClash("Игры СS"), "lookalike");
    assert.equal(await channels.nameClash("Игры СS", "c1"), null);
    db.close();
  });

  test("skeletons stored by an older rule are recomputed", async () => {
    const db = new Database(":memory:");
    migrate(db, 5);
    // the older rule folded only Cyrillic and Greek letters: "admin" was its own skeleton
    db.prepare("INSERT INTO users (id, username, username_key, username_skeleton, password_hash, created_at) VALUES ('u1','admin','admin','admin','x','t')").run();
    db.prepare("INSERT INTO channels (id, name, name_key, name_skeleton, created_by, created_at) VALUES ('c1','Ivan','ivan','ivan','u1','t')").run();
    migrate(db);
    assert.equal(await new Users(new SqliteDb(db)).nameClash("admın"), "lookalike");
    assert.equal(await new Channels(new SqliteDb(db)).nameClash("lvan"), "lookalike");
    db.close();
  });

  test("a file from a newer server is refused", async () => {
    const db = new Database(":memory:");
    db.pragma(`user_version = ${SCHEMA_VERSION + 1}`);
    assert.throws(() => migrate(db), /newer than this server/);
  });
});
