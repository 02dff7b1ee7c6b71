import assert from "node:assert/strict";
import { describe, test } from "node:test";
import Database from "better-sqlite3";
import { SqliteDb, migrate } from "../../src/db.ts";
import { Sessions, type SessionRow } from "../../src/store/sessions.ts";
import { Users } from "../../src/store/users.ts";

const DAY = 86_400_000;

async function store(ttlMs = 30 * DAY) {
  const raw = new Database(":memory:");
  migrate(raw);
  const db = new SqliteDb(raw);
  const clock = { now: 1_000_000 };
  const sessions = new Sessions(db, ttlMs, () => clock.now);
  const user = await new Users(db).create("owner", "x");
  let issued = 0;
  const access = (s: SessionRow) => `access-${s.id}-${++issued}`;
  const { sessionId, refreshToken } = await sessions.open(user.id);
  return { clock, sessions, sessionId, first: refreshToken, access, alive: () => sessions.exists(sessionId, user.id) };
}

function rotated(r: Awaited<ReturnType<Sessions["rotate"]>>) {
  assert.ok(r && !("reused" in r), `rotated: ${JSON.stringify(r)}`);
  return r;
}

describe("refresh-token rotation", () => {
  test("the token rotated away last answers with the same pair for 30 s, then ends the session", async () => {
    // [label, ms after the first rotation when the old token comes again, the same pair?]
    const cases: Array<[string, number, boolean]> = [
      ["at the same moment", 0, true],
      ["a retry 29.9 s later", 29_900, true],
      ["30 s later", 30_000, false],
      ["an hour later", 3_600_000, false],
    ];
    for (const [label, after, same] of cases) {
      const { clock, sessions, first, access, alive } = await store();
      const a = rotated(await sessions.rotate(first, access));
      clock.now += after;
      const b = await sessions.rotate(first, access);
      if (same) {
        assert.deepEqual(b, a, label);
        assert.ok((await alive()), label);
        // the pair goes on working, and the old token once more is still the same answer
        assert.deepEqual(await sessions.rotate(first, access), a, label);
      } else {
        assert.ok(b && "reused" in b, label);
        assert.ok(!(await alive()), `${label}: the session ends`);
        assert.equal(await sessions.rotate(a.refreshToken, access), null, `${label}: the newer token is dead too`);
      }
    }
  });

  test("within the grace, an older token or one whose pair was rotated on is reuse", async () => {
    const { clock, sessions, first, access, alive } = await store();
    const a = rotated(await sessions.rotate(first, access));
    clock.now += 1000;
    rotated(await sessions.rotate(a.refreshToken, access));
    clock.now += 1000;
    // `first` became `a`, which is no longer the session's token: someone else holds a copy
    const r = await sessions.rotate(first, access);
    assert.ok(r && "reused" in r);
    assert.ok(!(await alive()));
  });

  test("reuse is still recognised after the hourly prune", async () => {
    const { clock, sessions, first, access, alive } = await store();
    rotated(await sessions.rotate(first, access));
    clock.now += 3_600_000;
    await sessions.prune();
    const r = await sessions.rotate(first, access);
    assert.ok(r && "reused" in r, `after a prune: ${JSON.stringify(r)}`);
    assert.ok(!(await alive()));
  });

  test("an expired refresh token does not rotate, prune or not", async () => {
    const { clock, sessions, first, access, alive } = await store(60_000);
    clock.now += 60_000;
    assert.equal(await sessions.rotate(first, access), null);
    assert.ok(!(await alive()), "the expired session is closed");
  });
});
