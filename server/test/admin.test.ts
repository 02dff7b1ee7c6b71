import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { admin, call, expectStatus, login, newUser, uniqueName } from "./helpers.ts";

describe("administration", () => {
  test("invites: create shows the code once, list, revoke; used ones cannot be revoked", async () => {
    const a = await admin();
    const created = expectStatus(await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: 24, note: "  для Анны " } }), 200).json;
    assert.match(created.code, /^[A-Z0-9]{16}$/);
    assert.equal(created.note, "для Анны");
    const hours = (Date.parse(created.expires_at) - Date.now()) / 3_600_000;
    assert.ok(hours > 23.9 && hours <= 24, String(hours));
    const listed = expectStatus(await call("GET", "/api/admin/invites", { token: a.token }), 200).json;
    const row = listed.find((i: { id: string }) => i.id === created.id);
    assert.equal(row.code, undefined);
    assert.equal(row.used_at, undefined);
    expectStatus(await call("DELETE", `/api/admin/invites/${created.id}`, { token: a.token }), 204);
    expectStatus(await call("DELETE", `/api/admin/invites/${created.id}`, { token: a.token }), 404);

    const used = expectStatus(await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: 1, note: "" } }), 200).json;
    expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: used.code, username: uniqueName(), password: "password12" } }), 200);
    expectStatus(await call("DELETE", `/api/admin/invites/${used.id}`, { token: a.token }), 409, "invite_used");

    const bad: Array<[string, unknown]> = [
      ["ttl 0", { ttl_hours: 0, note: "" }],
      ["ttl fractional", { ttl_hours: 1.5, note: "" }],
      ["ttl text", { ttl_hours: "x", note: "" }],
      ["note of 81 characters", { ttl_hours: 1, note: "я".repeat(81) }],
    ];
    for (const [label, body] of bad) assert.equal((await call("POST", "/api/admin/invites", { token: a.token, body })).status, 400, label);
    // codes are random
    const codes = new Set<string>();
    for (let i = 0; i < 5; i++) codes.add(expectStatus(await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: 1, note: "" } }), 200).json.code);
    assert.equal(codes.size, 5);
  });

  test("the invite list is capped, newest first", async () => {
    const a = await admin();
    const ids: string[] = [];
    for (let i = 0; i < 3; i++) ids.push(expectStatus(await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: 1, note: `n${i}` } }), 200).json.id);
    // Other test files make invites on the same server meanwhile: only the order of this test's own counts.
    assert.equal(expectStatus(await call("GET", "/api/admin/invites?limit=2", { token: a.token }), 200).json.length, 2);
    const listed = expectStatus(await call("GET", "/api/admin/invites", { token: a.token }), 200).json;
    assert.deepEqual(listed.map((i: { id: string }) => i.id).filter((id: string) => ids.includes(id)), [ids[2], ids[1], ids[0]]);
    for (const bad of ["0", "201", "x"]) expectStatus(await call("GET", `/api/admin/invites?limit=${bad}`, { token: a.token }), 400);
    for (let i = 0; i < 200; i++) await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: 1, note: "" } });
    assert.equal(expectStatus(await call("GET", "/api/admin/invites", { token: a.token }), 200).json.length, 200);
  });

  test("accounts: create with a temporary password, rename, disable, enable, reset", async () => {
    const a = await admin();
    const name = uniqueName("acc");
    const created = expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: name } }), 200).json;
    assert.equal(created.user.username, name);
    assert.equal(typeof created.temp_password, "string");
    assert.ok(created.temp_password.length >= 8);
    expectStatus(await call("POST", "/api/admin/users", { token: a.token, body: { username: name.toUpperCase() } }), 409, "username_taken");
    const id = created.user.id;
    const patch = (body: object) => call("PATCH", `/api/admin/users/${id}`, { token: a.token, body });

    const renamed = expectStatus(await patch({ username: name + "x" }), 200).json;
    assert.equal(renamed.user.username, name + "x");
    assert.equal(renamed.temp_password, undefined);
    const session = await login(name + "x", created.temp_password);

    assert.equal(expectStatus(await patch({ disabled: true }), 200).json.user.disabled, true);
    expectStatus(await call("POST", "/api/auth/login", { body: { username: name + "x", password: created.temp_password } }), 403, "account_disabled");
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: session.refresh } }), 401);
    assert.equal(expectStatus(await patch({ disabled: false }), 200).json.user.disabled, false);

    const reset = expectStatus(await patch({ reset_password: true }), 200).json;
    assert.notEqual(reset.temp_password, created.temp_password);
    expectStatus(await call("POST", "/api/auth/login", { body: { username: name + "x", password: created.temp_password } }), 401);
    const after = expectStatus(await call("POST", "/api/auth/login", { body: { username: name + "x", password: reset.temp_password } }), 200).json;
    assert.equal(after.must_change_password, true);

    const bad: Array<[string, object, number]> = [
      ["nothing to change", {}, 400],
      ["disabled not boolean", { disabled: "yes" }, 400],
      ["bad name", { username: "a b" }, 400],
      ["name of another user", { username: "admin" }, 409],
    ];
    for (const [label, body, status] of bad) assert.equal((await patch(body)).status, status, label);
    expectStatus(await call("PATCH", "/api/admin/users/00000000-0000-4000-8000-000000000000", { token: a.token, body: { disabled: true } }), 404);
  });

  test("administrators cannot be disabled or reset, but can be renamed", async () => {
    const a = await admin();
    expectStatus(await call("PATCH", `/api/admin/users/${a.user.id}`, { token: a.token, body: { disabled: true } }), 403, "admin_protected");
    expectStatus(await call("PATCH", `/api/admin/users/${a.user.id}`, { token: a.token, body: { reset_password: true } }), 403, "admin_protected");
    expectStatus(await call("PATCH", `/api/admin/users/${a.user.id}`, { token: a.token, body: { username: "admin" } }), 200);
    expectStatus(await call("GET", "/api/users", { token: a.token }), 200);
  });

  test("a member is refused every admin endpoint", async () => {
    const u = await newUser();
    const target = await newUser();
    const endpoints: Array<[string, string, object | undefined]> = [
      ["GET", "/api/admin/invites", undefined],
      ["POST", "/api/admin/invites", { ttl_hours: 1, note: "" }],
      ["DELETE", "/api/admin/invites/00000000-0000-4000-8000-000000000000", undefined],
      ["POST", "/api/admin/users", { username: uniqueName() }],
      ["PATCH", `/api/admin/users/${target.user.id}`, { disabled: true }],
      ["PATCH", `/api/admin/users/${target.user.id}`, { reset_password: true }],
      ["PATCH", `/api/admin/users/${u.user.id}`, { username: uniqueName() }],
    ];
    for (const [method, path, body] of endpoints) {
      expectStatus(await call(method, path, { token: u.token, body }), 403, "forbidden");
      expectStatus(await call(method, path, { body }), 401);
    }
    expectStatus(await call("GET", "/api/users", { token: target.token }), 200);
  });
});

describe("a token acts only for its own user", () => {
  test("one member cannot change another's avatar, channel or session", async () => {
    const alice = await newUser("alice");
    const bob = await newUser("bob");
    const ch = expectStatus(await call("POST", "/api/channels", { token: alice.token, body: { name: uniqueName("ch") } }), 200).json;
    expectStatus(await call("PATCH", `/api/channels/${ch.id}`, { token: bob.token, body: { name: uniqueName() } }), 403);
    expectStatus(await call("DELETE", `/api/channels/${ch.id}`, { token: bob.token }), 403);
    // messages carry the caller as author, whatever the body claims
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: bob.token, body: { body: "hi", user_id: alice.user.id, username: "alice" } }), 200).json;
    assert.equal(m.user_id, bob.user.id);
    assert.equal(m.username, bob.user.username);
    // the avatar endpoint only ever changes the caller
    const rec = expectStatus(await call("DELETE", "/api/me/avatar", { token: bob.token }), 200).json;
    assert.equal(rec.id, bob.user.id);
    // signing out needs the refresh token itself; an access token does not end someone else's session
    expectStatus(await call("POST", "/api/auth/logout", { token: bob.token, body: { refresh_token: alice.token } }), 204);
    expectStatus(await call("GET", "/api/users", { token: alice.token }), 200);
    expectStatus(await call("POST", "/api/auth/refresh", { body: { refresh_token: alice.refresh } }), 200);
  });
});
