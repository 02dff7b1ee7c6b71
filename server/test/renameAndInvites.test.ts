// A renamed member's old name at sign-in, and the invite list's live updates for administrators.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { admin, call, createInvite, expectStatus, Live, login, newUser, uniqueName } from "./helpers.ts";

describe("renamed accounts and live invites", () => {
  test("a sign-in with a name an administrator changed says so with the right password only, and never the new name", async () => {
    const boss = await admin();
    const u = await newUser("old");
    const [oldName, newName] = [u.user.username, uniqueName("new")];
    expectStatus(await call("PATCH", `/api/admin/users/${u.user.id}`, { token: boss.token, body: { username: newName } }), 200);

    const cases: Array<[string, string, string, number, string]> = [
      ["old name, right password", oldName, u.password, 401, "username_changed"],
      ["old name in capitals, right password", oldName.toUpperCase(), u.password, 401, "username_changed"],
      ["old name, wrong password", oldName, "wrong-password", 401, "invalid_credentials"],
      ["a name nobody had", uniqueName("none"), u.password, 401, "invalid_credentials"],
    ];
    for (const [what, username, password, status, code] of cases) {
      const r = await call("POST", "/api/auth/login", { body: { username, password } });
      assert.equal(r.status, status, what);
      assert.equal(r.json.error, code, what);
      assert.ok(!JSON.stringify(r.json).includes(newName), `${what}: the new name is not told`);
    }
    await login(newName, u.password);

    // Renamed back: the old name signs in again as the account's own.
    expectStatus(await call("PATCH", `/api/admin/users/${u.user.id}`, { token: boss.token, body: { username: oldName } }), 200);
    await login(oldName, u.password);
    // A new account that takes a former name is that name's owner from then on.
    expectStatus(await call("PATCH", `/api/admin/users/${u.user.id}`, { token: boss.token, body: { username: newName } }), 200);
    const taker = expectStatus(await call("POST", "/api/admin/users", { token: boss.token, body: { username: oldName } }), 200).json;
    expectStatus(await call("POST", "/api/auth/login", { body: { username: oldName, password: u.password } }), 401, "invalid_credentials");
    expectStatus(await call("POST", "/api/auth/login", { body: { username: oldName, password: taker.temp_password } }), 200);
  });

  test("administrators hear of invites created, revoked and used; members do not", async () => {
    const boss = await admin();
    const member = await newUser();
    const [adminLive, memberLive] = [await Live.ready(boss.token), await Live.ready(member.token)];
    try {
      const count = (l: Live) => l.frames.filter((f) => f.t === "invites_changed").length;
      // Other tests create invites meanwhile: each step waits for one more event than it saw.
      const heard = async (step: () => Promise<unknown>) => {
        const seen = count(adminLive);
        await step();
        await adminLive.next(() => count(adminLive) > seen);
      };
      let invite: { id: string; code: string } | undefined;
      await heard(async () => (invite = await createInvite()));
      await heard(async () =>
        expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: invite!.code, username: uniqueName(), password: "password12" } }), 200),
      );
      const other = await createInvite();
      await heard(async () => expectStatus(await call("DELETE", `/api/admin/invites/${other.id}`, { token: boss.token }), 204));
      // The member's connection got the user_created event of the registration but no invite news.
      await memberLive.next((f) => f.t === "user_created");
      assert.equal(count(memberLive), 0);
    } finally {
      adminLive.close();
      memberLive.close();
    }
  });
});
