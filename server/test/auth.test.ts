import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Live, admin, call, createInvite, expectStatus, login, newUser, uniqueName, withStore } from "./helpers.ts";

describe("sign-in, refresh rotation, sign-out", () => {
  test("login returns the token reply; wrong password and unknown user are 401", async () => {
    const u = await newUser();
    const r = expectStatus(await call("POST", "/api/auth/login", { body: { username: `  ${u.user.username.toUpperCase()} `, password: u.password } }), 200);
    assert.equal(typeof r.json.access_token, "string");
    assert.equal(typeof r.json.refresh_token, "string");
    assert.equal(r.json.expires_in, 900);
    assert.equal(r.json.must_change_password, false);
    assert.deepEqual(r.json.user, { id: u.user.id, username: u.user.username, avatar_version: 0, is_admin: false, disabled: false });
    assert.ok(!("password_hash" in r.json.user));
    expectStatus(await call("POST", "/api/auth/login", { body: { username: u.user.username, password: u.password + "x" } }), 401, "invalid_credentials");
    expectStatus(await call("POST", "/api/auth/login", { body: { username: "nobody-" + uniqueName(), password: "whatever1" } }), 401, "invalid_credentials");
    expectStatus(await call("POST", "/api/auth/login", { body: { username: u.user.username } }), 400);
  });

  test("refresh rotates; two refreshes with one token at once get one pair; an older token ends the session", async () => {
    const u = await newUser();
    const live = await Live.ready(u.token);
    // a retry after a lost answer, or two windows: the same token twice at the same moment
    const [first, again] = await Promise.all(
      [0, 1].map(async () => expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: u.refresh } }), 200).json),
    );
    assert.notEqual(first.refresh_token, u.refresh);
    assert.equal(again.refresh_token, first.refresh_token);
    assert.equal(again.access_token, first.access_token);
    const second = expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: first.refresh_token } }), 200).json;
    expectStatus(await call("GET", "/api/users", { token: second.access_token }), 200);
    assert.equal(live.closed, null);

    // Someone presents the first token, rotated away twice since: two parties hold this session, so it ends for both.
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: u.refresh } }), 401, "unauthorized");
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: second.refresh_token } }), 401);
    expectStatus(await call("GET", "/api/users", { token: second.access_token }), 401);
    await live.waitClosed();
    // The account itself is fine: signing in again works.
    await login(u.user.username, u.password);
  });

  test("logout revokes the refresh token and the session's access token at once", async () => {
    const u = await newUser();
    expectStatus(await call("GET", "/api/users", { token: u.token }), 200);
    expectStatus(await call("POST", "/api/auth/logout", { body: { refresh_token: u.refresh } }), 204);
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: u.refresh } }), 401);
    expectStatus(await call("GET", "/api/users", { token: u.token }), 401);
    // Other sessions of the same user stay.
    const again = await login(u.user.username, u.password);
    expectStatus(await call("GET", "/api/users", { token: again.token }), 200);
    expectStatus(await call("POST", "/api/auth/logout", { body: { refresh_token: "unknown" } }), 204);
  });

  for (const [label, header] of [
    ["no header", undefined],
    ["not a bearer", "Basic YWRtaW46eA=="],
    ["garbage", "Bearer abc.def.ghi"],
    ["tampered payload", "tamper"],
  ] as const) {
    test(`requests with ${label} are 401`, async () => {
      let value: string | undefined = header;
      if (header === "tamper") {
        const u = await newUser();
        const [h, , sig] = u.token.split(".");
        const forged = Buffer.from(JSON.stringify({ sub: (await admin()).user.id, sid: "x", iat: 0, exp: 9e9 })).toString("base64url");
        value = `Bearer ${h}.${forged}.${sig}`;
      }
      expectStatus(await call("GET", "/api/users", { headers: value ? { Authorization: value } : {} }), 401, "unauthorized");
    });
  }
});

describe("registration with an invite", () => {
  test("a valid code registers once; typed in lower case with dashes it still works", async () => {
    const invite = await createInvite(1, "for a friend");
    const typed = invite.code.toLowerCase().replace(/(.{4})(?!$)/g, "$1-");
    const username = uniqueName("reg");
    const r = expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: typed, username, password: "длинный пароль" } }), 200);
    assert.equal(r.json.user.username, username);
    assert.equal(r.json.must_change_password, false);
    const second = await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username: uniqueName("reg"), password: "password12" } });
    expectStatus(second, 400, "invite_used");
    const a = await admin();
    const listed = expectStatus(await call("GET", "/api/admin/invites", { token: a.token }), 200).json.find((i: { id: string }) => i.id === invite.id);
    assert.equal(listed.used_by_name, username);
    assert.ok(listed.used_at);
    assert.equal(listed.code, undefined, "codes are shown only once");
  });

  test("revoked, expired and unknown codes are refused", async () => {
    const a = await admin();
    const revoked = await createInvite();
    expectStatus(await call("DELETE", `/api/admin/invites/${revoked.id}`, { token: a.token }), 204);
    const expired = await createInvite();
    await withStore((db) => db.run("UPDATE invites SET expires_ms = ? WHERE id = ?", Date.now() - 1000, expired.id));
    const cases: Array<[string, string, string]> = [
      ["revoked", revoked.code, "invite_invalid"],
      ["expired", expired.code, "invite_expired"],
      ["unknown", "AAAABBBBCCCCDDDD", "invite_invalid"],
      ["empty", "", "invite_invalid"],
    ];
    for (const [label, code, error] of cases) {
      const r = await call("POST", "/api/auth/register", { body: { invite_code: code, username: uniqueName("r"), password: "password12" } });
      assert.equal(r.json?.error, error, label);
      expectStatus(r, 400);
    }
  });

  test("user-name and password rules", async () => {
    const taken = await newUser();
    // a Latin name, then the same look written wholly in Cyrillic or Greek letters
    const digits = `${process.pid}${Date.now() % 1e6}`.slice(0, 12);
    const latin = await call("POST", "/api/auth/register", { body: { invite_code: (await createInvite()).code, username: `coco_${digits}`, password: "password12" } });
    expectStatus(latin, 200);
    const cases: Array<[string, unknown, string, number, string]> = [
      ["two characters", "ab", "password12", 400, "invalid_username"],
      ["25 characters", "a".repeat(25), "password12", 400, "invalid_username"],
      ["a blank inside", "ab cd", "password12", 400, "invalid_username"],
      ["a slash", "ab/cd", "password12", 400, "invalid_username"],
      ["not text", 42, "password12", 400, "bad_request"],
      ["taken, other case", taken.user.username.toUpperCase(), "password12", 409, "username_taken"],
      ["a Latin name in Cyrillic letters", `сосо_${digits}`, "password12", 409, "username_lookalike"],
      ["the same in Cyrillic capitals", `СОСО_${digits}`, "password12", 409, "username_lookalike"],
      ["short password", uniqueName("p"), "short", 400, "weak_password"],
      ["129-character password", uniqueName("p"), "x".repeat(129), 400, "invalid_password"],
    ];
    for (const [label, username, password, status, error] of cases) {
      const invite = await createInvite();
      const r = await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username, password } });
      assert.equal(r.status, status, label);
      assert.equal(r.json.error, error, label);
    }
    // 24 Cyrillic letters with "_", "." and "-" are a valid name: code points, not bytes, count.
    const invite = await createInvite();
    const name = ("Ёж_.-" + "я".repeat(19)).slice(0, 24);
    expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username: name + "", password: "password12" } }), 200);
  });
});

describe("password change", () => {
  test("a temporary password must be changed; the change clears the flag and ends other sessions", async () => {
    const a = await admin();
    const created = expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: uniqueName("tmp") } }), 200).json;
    const first = expectStatus(await call("POST", "/api/auth/login", { body: { username: created.user.username, password: created.temp_password } }), 200).json;
    assert.equal(first.must_change_password, true);
    const other = await login(created.user.username, created.temp_password);

    expectStatus(await call("POST", "/api/auth/password", { token: first.access_token, body: { current_password: "wrong-one", new_password: "новый пароль 1" } }), 400, "wrong_password");
    expectStatus(await call("POST", "/api/auth/password", { token: first.access_token, body: { current_password: created.temp_password, new_password: "short" } }), 400, "weak_password");
    expectStatus(await call("POST", "/api/auth/password", { token: first.access_token, body: { current_password: created.temp_password, new_password: "новый пароль 1" } }), 200);

    // This session goes on without signing in again; the other device is signed out.
    expectStatus(await call("GET", "/api/users", { token: first.access_token }), 200);
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: first.refresh_token } }), 200);
    expectStatus(await call("GET", "/api/users", { token: other.token }), 401);
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: other.refresh } }), 401);
    const after = expectStatus(await call("POST", "/api/auth/login", { body: { username: created.user.username, password: "новый пароль 1" } }), 200).json;
    assert.equal(after.must_change_password, false);
    expectStatus(await call("POST", "/api/auth/login", { body: { username: created.user.username, password: created.temp_password } }), 401);
  });
});
