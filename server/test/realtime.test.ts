import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Live, admin, call, expectStatus, newChannel, newUser, png } from "./helpers.ts";

describe("realtime /ws", () => {
  test("auth → ready with the online set; a bad token gets auth_failed and the socket closes", async () => {
    const u = await newUser();
    const live = await Live.ready(u.token);
    const ready = live.frames.find((f) => f.t === "ready")!;
    assert.ok(ready.online.includes(u.user.id));
    assert.equal(typeof ready.voice, "object");
    assert.equal(typeof ready.media, "object");
    live.send({ t: "ping" });
    await live.next((f) => f.t === "pong");
    live.close();

    for (const token of ["nonsense", "", 42]) {
      const bad = await Live.open();
      bad.send({ t: "auth", token });
      await bad.next((f) => f.t === "auth_failed");
      await bad.waitClosed();
    }
  });

  test("frames that are not JSON, or of unknown types, are ignored and the connection stays", async () => {
    const u = await newUser();
    const live = await Live.ready(u.token);
    live.send("this is not json");
    live.send({ t: "no-such-frame" });
    live.send({ t: "media", camera: "yes" });
    live.send({ t: "ping" });
    await live.next((f) => f.t === "pong");
    assert.equal(live.closed, null);
    live.close();
  });

  test("events fan out to every connection of two users, and presence follows connections", async () => {
    const a = await newUser("a");
    const b = await newUser("b");
    const a1 = await Live.ready(a.token);
    const b1 = await Live.ready(b.token);
    const b2 = await Live.ready(b.token); // one user, two connections
    await a1.next((f) => f.t === "presence" && f.user_id === b.user.id && f.online === true);

    const ch = await newChannel(a.token);
    for (const l of [a1, b1, b2]) assert.equal((await l.next((f) => f.t === "channel_created" && f.channel.id === ch.id)).channel.name, ch.name);

    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: a.token, body: { body: "всем привет" } }), 200).json;
    for (const l of [a1, b1, b2]) assert.deepEqual((await l.next((f) => f.t === "message" && f.message.id === m.id)).message, m);

    expectStatus(await call("PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("😂")}`, { token: b.token }), 204);
    // other test files react on the same server at the same time: only this message's events count
    const ours = (f: Record<string, any>) => f.t === "reaction" && f.message_id === m.id;
    const r = await a1.next(ours);
    assert.deepEqual(r, { t: "reaction", channel_id: ch.id, message_id: m.id, user_id: b.user.id, emoji: "😂", on: true });
    // a repeated PUT changes nothing and sends nothing
    expectStatus(await call("PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("😂")}`, { token: b.token }), 204);
    expectStatus(await call("DELETE", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("😂")}`, { token: b.token }), 204);
    await a1.next((f) => ours(f) && f.on === false);
    assert.equal(a1.frames.filter(ours).length, 2);

    const renamed = expectStatus(await call("PATCH", `/api/channels/${ch.id}`, { token: a.token, body: { name: ch.name + "2" } }), 200).json;
    assert.equal((await b1.next((f) => f.t === "channel_updated" && f.channel.id === ch.id)).channel.name, renamed.name);
    const avatar = expectStatus(await call("PUT", "/api/me/avatar", { token: b.token, raw: png(4, 4), contentType: "image/png" }), 200).json;
    assert.deepEqual((await a1.next((f) => f.t === "user_updated" && f.user.id === b.user.id)).user, avatar);
    expectStatus(await call("DELETE", `/api/channels/${ch.id}`, { token: a.token }), 204);
    await b2.next((f) => f.t === "channel_deleted" && f.channel_id === ch.id);

    // b stays online while one connection remains; offline after the last
    b1.close();
    await b1.waitClosed();
    b2.send({ t: "ping" });
    await b2.next((f) => f.t === "pong");
    assert.ok(!a1.frames.some((f) => f.t === "presence" && f.user_id === b.user.id && f.online === false));
    b2.close();
    await a1.next((f) => f.t === "presence" && f.user_id === b.user.id && f.online === false);
    const users = expectStatus(await call("GET", "/api/users", { token: a.token }), 200).json;
    assert.ok(users.online.includes(a.user.id));
    assert.ok(!users.online.includes(b.user.id));
    a1.close();
  });

  test("new accounts are announced", async () => {
    const watcher = await newUser();
    const live = await Live.ready(watcher.token);
    const joined = await newUser("new");
    assert.deepEqual((await live.next((f) => f.t === "user_created" && f.user.id === joined.user.id)).user, joined.user);
    live.close();
  });

  test("disabling or resetting a user kicks every session of theirs; others stay", async () => {
    const a = await admin();
    for (const action of [{ disabled: true }, { reset_password: true }]) {
      const victim = await newUser("v");
      const bystander = await newUser("b");
      const v1 = await Live.ready(victim.token);
      const v2 = await Live.ready(victim.token);
      const other = await Live.ready(bystander.token);
      expectStatus(await call("PATCH", `/api/admin/users/${victim.user.id}`, { token: a.token, body: action }), 200);
      for (const l of [v1, v2]) {
        await l.next((f) => f.t === "kicked");
        await l.waitClosed();
      }
      await other.next((f) => f.t === "user_updated" && f.user.id === victim.user.id);
      assert.ok(!other.frames.some((f) => f.t === "kicked"));
      assert.equal(other.closed, null);
      expectStatus(await call("GET", "/api/users", { token: victim.token }), 401);
      // a kicked client that reconnects with its old token is refused
      const retry = await Live.open();
      retry.send({ t: "auth", token: victim.token });
      await retry.next((f) => f.t === "auth_failed");
      other.close();
    }
  });

  test("signing out closes that session's connections", async () => {
    const u = await newUser();
    const live = await Live.ready(u.token);
    expectStatus(await call("POST", "/api/auth/logout", { body: { refresh_token: u.refresh } }), 204);
    await live.waitClosed();
    assert.ok(!live.frames.some((f) => f.t === "kicked"));
  });
});
