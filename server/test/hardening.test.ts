// Abuse cases: password guessing, temporary passwords, look-alike names, oversized pictures, early
// refusals of big bodies, reaction floods.
import assert from "node:assert/strict";
import net from "node:net";
import { describe, test } from "node:test";
import { BASE, Live, postFrom, type Answer, admin, call, createInvite, expectStatus, newChannel, newUser, png, uniqueName } from "./helpers.ts";


// Each test guesses from its own addresses, so the per-address caps of one do not touch another.
describe("password guessing is throttled", () => {
  test("one address guessing: 429 with Retry-After; the owner from elsewhere signs in at once", async () => {
    const owner = await newUser("own");
    const attacker = "127.0.0.3";
    const statuses: number[] = [];
    let refused: Answer | undefined;
    // 8 clients at once, 5 wrong passwords each
    await Promise.all(
      Array.from({ length: 8 }, async () => {
        for (let i = 0; i < 5; i++) {
          const r = await postFrom(attacker, "/api/auth/login", { username: owner.user.username, password: `guess-${i}-${Math.random()}` });
          statuses.push(r.status);
          if (r.status === 429) refused ??= r;
        }
      }),
    );
    const wrong = statuses.filter((s) => s === 401).length;
    assert.ok(wrong <= 5, `only the free failures get checked, even when sent at once: ${wrong} of ${statuses.length}`);
    assert.ok(refused, `some are refused: ${statuses}`);
    assert.equal(refused.json.error, "rate_limited");
    assert.match(refused.json.message, /Слишком много неудачных попыток/);
    assert.ok(Number(refused.retryAfter) >= 1, `Retry-After ${refused.retryAfter}`);

    // even the right password waits out the back-off from the attacker's address…
    expectStatusOf(await postFrom(attacker, "/api/auth/login", { username: owner.user.username, password: owner.password }), 429);
    // …but the owner elsewhere is not held up
    expectStatusOf(await postFrom("127.0.0.2", "/api/auth/login", { username: owner.user.username, password: owner.password }), 200);
  });

  test("unknown names are throttled exactly like real ones", async () => {
    const statuses: number[] = [];
    for (let i = 0; i < 8; i++) statuses.push((await postFrom("127.0.0.4", "/api/auth/login", { username: uniqueName("ghost"), password: "whatever1" })).status);
    const name = uniqueName("ghost");
    for (let i = 0; i < 6; i++) statuses.push((await postFrom("127.0.0.4", "/api/auth/login", { username: name, password: "whatever1" })).status);
    assert.deepEqual(statuses, [...Array(13).fill(401), 429]);
  });

  test("spaces around the name do not make fresh counters", async () => {
    const owner = await newUser("pad");
    const statuses: number[] = [];
    for (let i = 1; i <= 8; i++) {
      const padded = " ".repeat(i % 4) + owner.user.username + " ".repeat(Math.floor(i / 2));
      statuses.push((await postFrom("127.0.0.9", "/api/auth/login", { username: padded, password: `guess-${i}-x` })).status);
    }
    assert.deepEqual(statuses, [401, 401, 401, 401, 401, 429, 429, 429]);
  });

  test("many addresses against one account meet the per-account cap; the owner where the account was used before gets in at once, elsewhere after seconds", async () => {
    const owner = await newUser("own"); // registered from 127.0.0.1
    // a device with a live session refreshes it from another address; the owner signs in from a third
    expectStatusOf(await postFrom("127.0.0.12", "/api/auth/refresh", { refresh_token: owner.refresh }), 200);
    expectStatusOf(await postFrom("127.0.0.13", "/api/auth/login", { username: owner.user.username, password: owner.password }), 200);
    let addr = 10;
    for (let round = 0; round < 5; round++) {
      await Promise.all(
        Array.from({ length: 5 }, (_, k) => postFrom(`127.0.1.${addr + k}`, "/api/auth/login", { username: owner.user.username, password: "wrong-password" })),
      );
      addr += 5;
    }
    const first = await postFrom("127.0.0.5", "/api/auth/login", { username: owner.user.username, password: owner.password });
    expectStatusOf(first, 429);
    // meanwhile, where the account was used before, the owner is not held up
    for (const known of ["127.0.0.1", "127.0.0.12", "127.0.0.13"]) {
      expectStatusOf(await postFrom(known, "/api/auth/login", { username: owner.user.username, password: owner.password }), 200);
    }
    const wait = Number(first.retryAfter);
    assert.ok(wait >= 1 && wait <= 3, `a short wait: ${wait} s`);
    // after the announced wait the owner is let in
    const end = Date.now() + 10_000;
    let r = first;
    while (r.status === 429 && Date.now() < end) {
      await new Promise((res) => setTimeout(res, Number(r.retryAfter) * 1000));
      r = await postFrom("127.0.0.5", "/api/auth/login", { username: owner.user.username, password: owner.password });
    }
    expectStatusOf(r, 200);
  });

  test("the current-password check of a password change and invite codes are throttled too", async () => {
    const u = await newUser("pw");
    const statuses: number[] = [];
    for (let i = 0; i < 6; i++) {
      statuses.push((await postFrom("127.0.0.6", "/api/auth/password", { current_password: `nope-${i}-x`, new_password: "новый пароль 2" }, u.token)).status);
    }
    assert.deepEqual(statuses, [400, 400, 400, 400, 400, 429]);

    const codes: number[] = [];
    for (let i = 0; i < 35; i++) {
      codes.push((await postFrom("127.0.0.7", "/api/auth/register", { invite_code: `AAAABBBBCCCC${String(i).padStart(4, "0")}`, username: uniqueName("r"), password: "password12" })).status);
    }
    assert.equal(codes[0], 400);
    assert.equal(codes.at(-1), 429);
    // a real code from another address still works
    const invite = await createInvite();
    expectStatusOf(await postFrom("127.0.0.8", "/api/auth/register", { invite_code: invite.code, username: uniqueName("r"), password: "password12" }), 200);
  });
});

function expectStatusOf(r: Answer, status: number): void {
  assert.equal(r.status, status, JSON.stringify(r.json));
}

describe("a temporary password opens nothing but the password change", () => {
  test("until it is changed: 403 must_change_password everywhere else, no realtime, no voice", async () => {
    const a = await admin();
    const created = expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: uniqueName("tmp") } }), 200).json;
    const s = expectStatus(await call("POST", "/api/auth/login", { body: { username: created.user.username, password: created.temp_password } }), 200).json;
    assert.equal(s.must_change_password, true);
    const ch = await newChannel(a.token);
    const refused: Array<[string, string, { body?: object; raw?: Buffer; contentType?: string }]> = [
      ["GET", "/api/channels", {}],
      ["GET", "/api/users", {}],
      ["POST", `/api/channels/${ch.id}/messages`, { body: { body: "привет" } }],
      ["POST", `/api/channels/${ch.id}/voice-token`, { body: {} }],
      ["GET", "/api/voice", {}],
      ["POST", `/api/channels/${ch.id}/attachments?kind=image`, { raw: png(2, 2), contentType: "image/png" }],
      ["PUT", "/api/me/avatar", { raw: png(2, 2), contentType: "image/png" }],
    ];
    for (const [method, path, opts] of refused) {
      expectStatus(await call(method, path, { token: s.access_token, ...opts }), 403, "must_change_password");
    }
    assert.equal(expectStatus(await call("GET", "/api/me", { token: s.access_token }), 200).json.id, created.user.id);
    const ws = await Live.open();
    ws.send({ t: "auth", token: s.access_token });
    await ws.next((f) => f.t === "auth_failed");
    await ws.waitClosed();

    expectStatus(await call("POST", "/api/auth/password", { token: s.access_token, body: { current_password: created.temp_password, new_password: "свой пароль 1" } }), 200);
    expectStatus(await call("GET", "/api/channels", { token: s.access_token }), 200);
    (await Live.ready(s.access_token)).close();
  });
});

describe("look-alike and invisible names", () => {
  test("user names imitating another, mixing scripts or hiding characters are refused", async () => {
    const a = await admin();
    const victim = await newUser("vic");
    const name = victim.user.username; // ASCII letters and digits
    const fullwidth = [...name].map((ch) => String.fromCodePoint(ch.codePointAt(0)! + 0xfee0)).join("");
    const cases: Array<[string, string, number, string]> = [
      ["fullwidth copy", fullwidth, 409, "username_taken"],
      ["Cyrillic а inside Latin", "\u0430dmin" + name.slice(0, 8), 400, "invalid_username"],
      ["Greek Α inside Latin", "\u0391dmin" + name.slice(0, 8), 400, "invalid_username"],
      ["zero-width space", name.slice(0, 4) + "\u200b" + name.slice(4, 12), 400, "invalid_username"],
      ["Hangul filler", "\u3164\u3164\u3164\u3164", 400, "invalid_username"],
    ];
    for (const [label, username, status, error] of cases) {
      const invite = await createInvite();
      const r = await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username, password: "password12" } });
      assert.equal(r.status, status, label);
      assert.equal(r.json.error, error, label);
      // administrators' account creation and renaming follow the same rules
      const made = await call("POST", "/api/admin/users", { token: a.token, body: { username } });
      assert.equal(made.status, status, `admin: ${label}`);
    }
    expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: "ａｄｍｉｎ" } }), 409, "username_taken");
    expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: "admın" } }), 409, "username_lookalike");
  });

  test("channel names with zero-width, bidirectional or control characters are refused; fullwidth copies are taken", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token, "news");
    for (const name of ["нов\u200bости", "abc\u202etxt.exe", "a\u2066b\u2069", "bell\u0007"]) {
      expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name } }), 400, "invalid_name");
      expectStatus(await call("PATCH", `/api/channels/${ch.id}`, { token: u.token, body: { name } }), 400, "invalid_name");
    }
    const fullwidth = [...ch.name].map((c) => String.fromCodePoint(c.codePointAt(0)! + 0xfee0)).join("");
    expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name: fullwidth } }), 409, "channel_name_taken");
    // a channel made and renamed to another's name, or to one drawn the same (Cyrillic С and О for C and O)
    const latin = await newChannel(u.token, "CO");
    const lookalike = "СО" + latin.name.slice(2);
    const other = await newChannel(u.token, "other");
    const clashes: Array<[string, string]> = [
      [latin.name, "channel_name_taken"],
      [latin.name.toLowerCase(), "channel_name_taken"],
      [lookalike, "channel_name_lookalike"],
    ];
    for (const [name, error] of clashes) {
      expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name } }), 409, error);
      expectStatus(await call("PATCH", `/api/channels/${other.id}`, { token: u.token, body: { name } }), 409, error);
    }
    expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name: `семья 👨‍👩‍👧 ${uniqueName("e")}` } }), 200);
  });
});

describe("input bounds", () => {
  test("pictures beyond 16384 px a side or 40 Mpx are refused as avatars and as attachments", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const header = (w: number, h: number) => {
      const b = png(1, 1);
      b.writeUInt32BE(w, 16);
      b.writeUInt32BE(h, 20);
      return b;
    };
    const cases: Array<[string, number, number, boolean]> = [
      ["60000 × 60000", 60000, 60000, false],
      ["16385 wide", 16385, 1, false],
      ["16385 tall", 1, 16385, false],
      ["16384 tall", 1, 16384, true],
      ["16384 × 2442 (40 Mpx)", 16384, 2442, false],
      ["16384 × 2441", 16384, 2441, true],
    ];
    for (const [label, w, h, ok] of cases) {
      const avatar = await call("PUT", "/api/me/avatar", { token: u.token, raw: header(w, h), contentType: "image/png" });
      const picture = await call("POST", `/api/channels/${ch.id}/attachments?kind=image`, { token: u.token, raw: header(w, h), contentType: "image/png" });
      for (const r of [avatar, picture]) {
        assert.equal(r.status, ok ? 200 : 400, label);
        if (!ok) expectStatus(r, 400, "image_too_large");
      }
    }
  });

  test("history limit: any positive number, larger than 50 gives 50", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    for (let i = 0; i < 3; i++) expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: `m${i}` } }), 200);
    for (const limit of ["1", "50", "1001", "1000000"]) {
      const page = expectStatus(await call("GET", `/api/channels/${ch.id}/messages?limit=${limit}`, { token: u.token }), 200).json;
      assert.equal(page.length, Math.min(3, Number(limit)), limit);
    }
  });

  test("one user's different reactions on one message are capped", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: "реакции" } }), 200).json;
    const emoji = ["😀", "😁", "😂", "🤣", "😃", "😄", "😅", "😆", "😉", "😊", "😋", "😎", "😍", "😘", "🥰", "😗", "😙", "😚", "🙂", "🤗", "🤩"];
    const statuses: number[] = [];
    for (const e of emoji) {
      for (;;) {
        const r = await call("PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent(e)}`, { token: u.token });
        if (r.status === 429) {
          await new Promise((res) => setTimeout(res, Number(r.headers.get("retry-after")) * 1000));
          continue;
        }
        statuses.push(r.status);
        break;
      }
    }
    assert.deepEqual(statuses, [...Array(20).fill(204), 409]);
    const page = expectStatus(await call("GET", `/api/channels/${ch.id}/messages`, { token: u.token }), 200).json;
    assert.equal(page.at(-1).reactions.length, 20);
  });
});

describe("bodies of refused requests are not received", () => {
  const HUNDRED_MB = 100 * 1024 * 1024;

  /** Sends a request head declaring 100 MB, then the body as fast as the server takes it. */
  async function pushBody(head: string): Promise<{ written: number; reply: string }> {
    const url = new URL(BASE);
    const socket = net.connect(Number(url.port), url.hostname);
    await new Promise((r) => socket.once("connect", r));
    let reply = "";
    socket.on("data", (d: Buffer) => (reply += d.toString("latin1")));
    let closed = false;
    const done = new Promise<void>((resolve) => socket.once("close", () => ((closed = true), resolve())));
    socket.on("error", () => undefined);
    socket.write(head);
    const chunk = Buffer.alloc(256 * 1024, 0x61);
    let written = 0;
    while (!closed && written < HUNDRED_MB) {
      written += chunk.length;
      if (!socket.write(chunk)) await Promise.race([new Promise((r) => socket.once("drain", r)), done]);
    }
    socket.end();
    await done;
    return { written, reply };
  }

  test("no token, unknown path, declared too large: answered and the connection closed", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const headOf = (path: string, token?: string, type = "application/json") =>
      `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Type: ${type}\r\nContent-Length: ${HUNDRED_MB}\r\n${token ? `Authorization: Bearer ${token}\r\n` : ""}\r\n`;
    const cases: Array<[string, string, number]> = [
      ["no token", headOf(`/api/channels/${ch.id}/messages`), 401],
      ["unknown path", headOf("/api/no/such/path", u.token), 404],
      ["too large", headOf(`/api/channels/${ch.id}/attachments?kind=image`, u.token, "image/png"), 413],
    ];
    for (const [label, head, status] of cases) {
      const { written, reply } = await pushBody(head);
      assert.match(reply, new RegExp(`^HTTP/1.1 ${status} `), label);
      assert.ok(written < HUNDRED_MB / 2, `${label}: the server stopped taking the body after ${(written / 1048576).toFixed(1)} MiB`);
    }
  });
});
