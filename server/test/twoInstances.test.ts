// Two server instances on one store (the test stack's database and data folder, and a second
// instance started in this process): what one decides, the other cannot decide again at the same
// moment. Runs on either engine; on PostgreSQL the two meet only in the database.
import assert from "node:assert/strict";
import type { AddressInfo } from "node:net";
import { after, before, describe, test } from "node:test";
import { createApp, type App } from "../src/app.ts";
import { loadConfig } from "../src/config.ts";
import { type Db, openStore } from "../src/db.ts";
import { Invites } from "../src/store/invites.ts";
import { Messages } from "../src/store/messages.ts";
import { Users } from "../src/store/users.ts";
import { ensureUsernameFree } from "../src/validate.ts";
import { DATA_DIR, call, createInvite, expectStatus, newChannel, newUser, withStore, type Reply } from "./helpers.ts";

let second: App;
let other = "";
before(async () => {
  // LiveKit is not needed here: its address points at a closed port.
  const env = { KELVRA_DATA_DIR: DATA_DIR, KELVRA_DATABASE_URL: process.env.KELVRA_DATABASE_URL, LIVEKIT_URL: "ws://127.0.0.1:9" };
  second = await createApp(loadConfig(["--port", "0"], env), () => undefined);
  await new Promise<void>((r) => second.server.listen(0, "127.0.0.1", r));
  other = `http://127.0.0.1:${(second.server.address() as AddressInfo).port}`;
});
after(() => second.close());

/** The same request on both instances at once. */
const onBoth = (method: string, path: string, opts: (i: number) => Parameters<typeof call>[2]): Promise<Reply[]> =>
  Promise.all([call(method, path, opts(0)), call(method, path, { ...opts(1), base: other })]);

const statuses = (replies: Reply[]) => replies.map((r) => r.status).sort();

describe("two instances on one store", () => {
  test("a burst of posts through both: every message once, numbered 1…n in order, none lost", async () => {
    const [a, b] = [await newUser(), await newUser()];
    const channel = await newChannel(a.token);
    const N = 40;
    const replies = await Promise.all(
      Array.from({ length: N }, (_, i) =>
        call("POST", `/api/channels/${channel.id}/messages`, { token: i % 2 ? a.token : b.token, body: { body: `сообщение ${i}` }, base: i % 4 < 2 ? other : undefined }),
      ),
    );
    for (const r of replies) expectStatus(r, 200);
    const history = expectStatus(await call("GET", `/api/channels/${channel.id}/messages?limit=50`, { token: a.token }), 200).json as Array<{ id: number; body: string }>;
    assert.deepEqual(
      history.map((m) => m.body).sort(),
      replies.map((r) => r.json.body as string).sort(),
    );
    const ids = history.map((m) => m.id);
    assert.deepEqual(ids, [...ids].sort((x, y) => x - y));
    const seqs = await withStore((db) => db.all<{ seq: number }>("SELECT seq FROM messages WHERE channel_id = ? ORDER BY id", channel.id));
    assert.deepEqual(
      seqs.map((r) => r.seq),
      Array.from({ length: N }, (_, i) => i + 1),
    );
    // the numbers are what unread counts are made of: a member who read none of them sees all
    const c = await newUser();
    await withStore((db) => db.run("UPDATE users SET read_baseline = 0 WHERE id = ?", c.user.id));
    const seen = expectStatus(await call("GET", "/api/channels", { token: c.token, base: other }), 200).json.find((x: { id: string }) => x.id === channel.id);
    assert.equal(seen.unread, N);
  });

  test("one invite, one user name, one look-alike, one client key, one reaction: each decided once", async () => {
    const invite = await createInvite();
    const tag = `${Date.now() % 1e9}`;
    const byInvite = await onBoth("POST", "/api/auth/register", (i) => ({ body: { invite_code: invite.code, username: `inv${tag}${i}`, password: "password12" } }));
    assert.deepEqual(statuses(byInvite), [200, 400], "one registration with the invite");
    assert.equal(byInvite.find((r) => r.status === 400)!.json.error, "invite_used");

    // [label, the name on the first instance, on the second, the loser's error]
    const cases: Array<[string, string, string, string]> = [
      ["the same name", `same${tag}`, `same${tag}`, "username_taken"],
      ["look-alikes in two scripts", `ace${tag}`, `асе${tag}`, "username_lookalike"],
    ];
    for (const [label, first, secondName, error] of cases) {
      const codes = [await createInvite(), await createInvite()];
      const names = [first, secondName];
      const replies = await onBoth("POST", "/api/auth/register", (i) => ({ body: { invite_code: codes[i]!.code, username: names[i], password: "password12" } }));
      assert.deepEqual(statuses(replies), [200, 409], label);
      assert.equal(replies.find((r) => r.status === 409)!.json.error, error, label);
    }

    const u = await newUser();
    const channel = await newChannel(u.token);
    const clientKey = crypto.randomUUID();
    const posts = await onBoth("POST", `/api/channels/${channel.id}/messages`, () => ({ token: u.token, body: { body: "один раз", client_key: clientKey } }));
    for (const r of posts) expectStatus(r, 200);
    assert.equal(posts[0]!.json.id, posts[1]!.json.id, "the retry answers the same message");
    const reacts = await onBoth("PUT", `/api/channels/${channel.id}/messages/${posts[0]!.json.id}/reactions/${encodeURIComponent("👍")}`, () => ({ token: u.token }));
    for (const r of reacts) expectStatus(r, 204);
    const history = expectStatus(await call("GET", `/api/channels/${channel.id}/messages`, { token: u.token }), 200).json;
    assert.equal(history.length, 1);
    assert.deepEqual(history[0].reactions, [{ emoji: "👍", user_ids: [u.user.id] }]);
  });

  test("raced straight on the store, without a request's own delays: the same rules hold", async () => {
    // Two connections on PostgreSQL, as two instances have. One SQLite file takes one connection per
    // process here: a second one in this process would wait for a lock the first cannot release.
    const url = process.env.KELVRA_DATABASE_URL || null;
    const dbs: Db[] = [await openStore(DATA_DIR, url, () => undefined)];
    dbs.push(url ? await openStore(DATA_DIR, url, () => undefined) : dbs[0]!);
    try {
      const tag = `${Date.now() % 1e9}`;
      const many = <T>(n: number, fn: (db: Db, i: number) => Promise<T>) =>
        Promise.allSettled(Array.from({ length: n }, (_, i) => dbs[i % 2]!.transaction(() => fn(dbs[i % 2]!, i))));
      const won = (results: PromiseSettledResult<unknown>[]) => results.filter((r) => r.status === "fulfilled").length;

      // one account for a group of look-alike names (no unique key can decide that)
      const names = [`ace${tag}`, `асе${tag}`, `АСЕ${tag}`, `aсe${tag}`];
      const named = await many(12, async (db, i) => {
        const users = new Users(db);
        ensureUsernameFree(await users.nameClash(names[i % names.length]!));
        return users.create(names[i % names.length]!, "x");
      });
      assert.equal(won(named), 1, "one of the look-alikes");

      const owner = (named.find((r) => r.status === "fulfilled") as PromiseFulfilledResult<{ id: string }>).value.id;
      const code = (await new Invites(dbs[0]!).create("", 1, owner)).code!;
      const used = await many(12, async (db) => {
        const invites = new Invites(db);
        if ((await invites.use(code)) !== "ok" || (await invites.use(code, owner)) !== "ok") throw new Error("used");
      });
      assert.equal(won(used), 1, "one use of the invite");

      const channelId = crypto.randomUUID();
      await dbs[0]!.run("INSERT INTO channels (id, name, name_key, name_skeleton, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?)", channelId, `race${tag}`, `race${tag}`, `race${tag}`, owner, "t");
      const posted = await many(30, (db, i) => new Messages(db).insert(channelId, owner, "x", `слово ${i}`, "text"));
      assert.equal(won(posted), 30);
      const seqs = await dbs[0]!.all<{ seq: number }>("SELECT seq FROM messages WHERE channel_id = ? ORDER BY id", channelId);
      assert.deepEqual(
        seqs.map((r) => r.seq),
        Array.from({ length: 30 }, (_, i) => i + 1),
      );
      await dbs[0]!.run("DELETE FROM channels WHERE id = ?", channelId);
    } finally {
      for (const db of new Set(dbs)) await db.close();
    }
  });
});
