import assert from "node:assert/strict";
import { describe, test } from "node:test";
import Database from "better-sqlite3";
import { migrate } from "../../src/db.ts";
import { Sessions, type SessionRow } from "../../src/store/sessions.ts";
import { Users } from "../../src/store/users.ts";

const DAY = 86_400_000;

function store(ttlMs = 30 * DAY) {
  const db = new Database(":memory:");
  migrate(db);
  const clock = { now: 1_000_000 };
  const sessions = new Sessions(db, ttlMs, () => clock.now);
  const user = new Users(db).create("owner", "x");
  let issued = 0;
  const access = (s: SessionRow) => `access-${s.id}-${++issued}`;
  const { sessionId, refreshToken } = sessions.open(user.id);
  return { clock, sessions, sessionId, first: refreshToken, access, alive: () => sessions.exists(sessionId, user.id) };
}

function rotated(r: ReturnType<Sessions["rotate"]>) {
  assert.ok(r && !("reused" in r), `rotated: ${JSON.stringify(r)}`);
  return r;
}

describe("refresh-token rotation", () => {
  test("the token rotated away last answers with the same pair for 30 s, then ends the session", () => {
    // [label, ms after the first rotation when the old token comes again, the same pair?]
    const cases: Array<[string, number, boolean]> = [
      ["at the same moment", 0, true],
      ["a retry 29.9 s later", 29_900, true],
      ["30 s later", 30_000, false],
      ["an hour later", 3_600_000, false],
    ];
    for (const [label, after, same] of cases) {
      const { clock, sessions, first, access, alive } = store();
      const a = rotated(sessions.rotate(first, access));
      clock.now += after;
      const b = sessions.rotate(first, access);
      if (same) {
        assert.deepEqual(b, a, label);
        assert.ok(alive(), label);
        // the pair goes on working, and the old token once more is still the same answer
        assert.deepEqual(sessions.rotate(first, access), a, label);
      } else {
        assert.ok(b && "reused" in b, label);
        assert.ok(!alive(), `${label}: the session ends`);
        assert.equal(sessions.rotate(a.refreshToken, access), null, `${label}: the newer token is dead too`);
      }
    }
  });

  test("within the grace, an older token or one whose pair was rotated on is reuse", () => {
    const { clock, sessions, first, access, alive } = store();
    const a = rotated(sessions.rotate(first, access));
    clock.now += 1000;
    rotated(sessions.rotate(a.refreshToken, access));
    clock.now += 1000;
    // `first` became `a`, which is no longer the session's token: someone else holds a copy
    const r = sessions.rotate(first, access);
    assert.ok(r && "reused" in r);
    assert.ok(!alive());
  });

  test("reuse is still recognised after the hourly prune", () => {
    const { clock, sessions, first, access, alive } = store();
    rotated(sessions.rotate(first, access));
    clock.now += 3_600_000;
    sessions.prune();
    const r = sessions.rotate(first, access);
    assert.ok(r && "reused" in r, `after a prune: ${JSON.stringify(r)}`);
    assert.ok(!alive());
  });

  test("an expired refresh token does not rotate, prune or not", () => {
    const { clock, sessions, first, access, alive } = store(60_000);
    clock.now += 60_000;
    assert.equal(sessions.rotate(first, access), null);
    assert.ok(!alive(), "the expired session is closed");
  });
});
