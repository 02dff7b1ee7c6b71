import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { admin, call, expectStatus, newChannel, newUser, uniqueName } from "./helpers.ts";

describe("channels", () => {
  test("create, list with unread and last message, rename, delete", async () => {
    const u = await newUser();
    const name = uniqueName("Канал");
    const created = expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name: `  ${name.slice(0, 10)}   ${name.slice(10)}  ` } }), 200).json;
    assert.equal(created.name, `${name.slice(0, 10)} ${name.slice(10)}`);
    assert.equal(created.created_by, u.user.id);
    assert.equal(created.unread, 0);
    assert.equal(created.last_message_id, 0);
    assert.match(created.created_at, /^\d{4}-\d\d-\d\dT/);

    const listed = expectStatus(await call("GET", "/api/channels", { token: u.token }), 200).json;
    assert.deepEqual(listed.find((c: { id: string }) => c.id === created.id), created);

    const renamed = expectStatus(await call("PATCH", `/api/channels/${created.id}`, { token: u.token, body: { name: " новое\tимя " + uniqueName("") } }), 200).json;
    assert.match(renamed.name, /^новое имя /);
    expectStatus(await call("DELETE", `/api/channels/${created.id}`, { token: u.token }), 204);
    expectStatus(await call("GET", `/api/channels/${created.id}/messages`, { token: u.token }), 404);
    expectStatus(await call("DELETE", `/api/channels/${created.id}`, { token: u.token }), 404);
  });

  test("names: blank, too long, taken ignoring case or by a look-alike", async () => {
    const u = await newUser();
    const existing = await newChannel(u.token);
    const latin = expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name: `Игры CS ${uniqueName("")}` } }), 200).json;
    const cases: Array<[string, unknown, number]> = [
      ["blank", "   ", 400],
      ["33 characters", "я".repeat(33), 400],
      ["not text", 7, 400],
      ["taken", existing.name.toUpperCase(), 409],
      ["Cyrillic С in place of the Latin C", latin.name.replace("CS", "СS"), 409],
    ];
    for (const [label, name, status] of cases) {
      assert.equal((await call("POST", "/api/channels", { token: u.token, body: { name } })).status, status, label);
    }
    const longest = (uniqueName("") + "я".repeat(32)).slice(0, 32);
    expectStatus(await call("POST", "/api/channels", { token: u.token, body: { name: longest } }), 200);
  });

  test("only the creator or an administrator may rename or delete", async () => {
    const owner = await newUser();
    const other = await newUser();
    const a = await admin();
    const ch = await newChannel(owner.token);
    expectStatus(await call("PATCH", `/api/channels/${ch.id}`, { token: other.token, body: { name: uniqueName() } }), 403, "forbidden");
    expectStatus(await call("DELETE", `/api/channels/${ch.id}`, { token: other.token }), 403, "forbidden");
    expectStatus(await call("PATCH", `/api/channels/${ch.id}`, { token: a.token, body: { name: uniqueName("adm") } }), 200);
    expectStatus(await call("DELETE", `/api/channels/${ch.id}`, { token: a.token }), 204);
  });
});

describe("messages", () => {
  test("paging across 120 messages: latest 50, then before, oldest first", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const ids: number[] = [];
    for (let i = 0; i < 120; i++) {
      ids.push(expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: `сообщение ${i}` } }), 200).json.id);
    }
    const page = async (before?: number) =>
      expectStatus(await call("GET", `/api/channels/${ch.id}/messages?limit=50${before ? `&before=${before}` : ""}`, { token: u.token }), 200).json as Array<{ id: number; body: string }>;
    const p1 = await page();
    assert.deepEqual(p1.map((m) => m.id), ids.slice(70));
    const p2 = await page(p1[0]!.id);
    assert.deepEqual(p2.map((m) => m.id), ids.slice(20, 70));
    const p3 = await page(p2[0]!.id);
    assert.deepEqual(p3.map((m) => m.body), ids.slice(0, 20).map((_, i) => `сообщение ${i}`));
    assert.deepEqual(await page(p3[0]!.id), []);
    // limit above 50 gives 50; bad limits are refused
    assert.equal((expectStatus(await call("GET", `/api/channels/${ch.id}/messages?limit=500`, { token: u.token }), 200).json as unknown[]).length, 50);
    for (const bad of ["0", "-1", "abc", "1.5"]) expectStatus(await call("GET", `/api/channels/${ch.id}/messages?limit=${bad}`, { token: u.token }), 400);
    expectStatus(await call("GET", `/api/channels/${ch.id}/messages?before=x`, { token: u.token }), 400);
  });

  test("message record and text limits", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: "  привет  " } }), 200).json;
    assert.deepEqual(Object.keys(m).sort(), ["attachment", "body", "channel_id", "created_at", "deleted", "edited_at", "id", "kind", "reactions", "user_id", "username"]);
    assert.deepEqual([m.deleted, m.edited_at], [false, null]);
    assert.equal(m.body, "привет");
    assert.equal(m.kind, "text");
    assert.equal(m.attachment, null);
    assert.deepEqual(m.reactions, []);
    assert.equal(m.username, u.user.username);
    const cases: Array<[string, unknown, number]> = [
      ["4000 emoji (code points, not UTF-16 units)", "😀".repeat(4000), 200],
      ["4001 characters", "я".repeat(4001), 400],
      ["blank", "  \n ", 400],
      ["missing", undefined, 400],
    ];
    for (const [label, body, status] of cases) {
      assert.equal((await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body } })).status, status, label);
    }
    expectStatus(await call("POST", `/api/channels/00000000-0000-4000-8000-000000000000/messages`, { token: u.token, body: { body: "x" } }), 404);
    const bad = await fetch(`${process.env.KELVRA_TEST_URL}/api/channels/${ch.id}/messages`, {
      method: "POST",
      headers: { Authorization: `Bearer ${u.token}`, "Content-Type": "application/json" },
      body: "{not json",
    });
    assert.equal(bad.status, 400);
  });

  test("unread counts follow read markers and ignore one's own messages", async () => {
    const writer = await newUser("w");
    const reader = await newUser("r");
    const ch = await newChannel(writer.token);
    const unread = async () =>
      (expectStatus(await call("GET", "/api/channels", { token: reader.token }), 200).json as Array<{ id: string; unread: number; last_message_id: number }>).find(
        (c) => c.id === ch.id,
      )!;
    const sent: number[] = [];
    for (let i = 0; i < 5; i++) sent.push(expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: writer.token, body: { body: `m${i}` } }), 200).json.id);
    const before = await unread();
    assert.equal(before.unread, 5);
    assert.equal(before.last_message_id, sent[4]);
    expectStatus(await call("POST", `/api/channels/${ch.id}/read`, { token: reader.token, body: { message_id: sent[2] } }), 204);
    assert.equal((await unread()).unread, 2);
    // a marker never moves back
    expectStatus(await call("POST", `/api/channels/${ch.id}/read`, { token: reader.token, body: { message_id: sent[0] } }), 204);
    assert.equal((await unread()).unread, 2);
    // the reader's own message does not count, and sending marks the channel read up to it
    expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: reader.token, body: { body: "моё" } }), 200);
    assert.equal((await unread()).unread, 0);
    // the writer never had unread messages of their own
    const w = (expectStatus(await call("GET", "/api/channels", { token: writer.token }), 200).json as Array<{ id: string; unread: number }>).find((c) => c.id === ch.id)!;
    assert.equal(w.unread, 1);
    for (const bad of [-1, "x", 1.5, null]) {
      expectStatus(await call("POST", `/api/channels/${ch.id}/read`, { token: reader.token, body: { message_id: bad } }), 400);
    }
  });

  test("a new member starts with everything read", async () => {
    const old = await newUser();
    const ch = await newChannel(old.token);
    await call("POST", `/api/channels/${ch.id}/messages`, { token: old.token, body: { body: "до тебя" } });
    const fresh = await newUser();
    const c = (expectStatus(await call("GET", "/api/channels", { token: fresh.token }), 200).json as Array<{ id: string; unread: number }>).find((x) => x.id === ch.id)!;
    assert.equal(c.unread, 0);
  });
});

describe("reactions", () => {
  test("put and delete are idempotent and keep arrival order", async () => {
    const a = await newUser();
    const b = await newUser();
    const ch = await newChannel(a.token);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: a.token, body: { body: "реагируйте" } }), 200).json;
    const url = (emoji: string) => `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent(emoji)}`;
    const reactions = async () => {
      const page = expectStatus(await call("GET", `/api/channels/${ch.id}/messages`, { token: a.token }), 200).json as Array<{ id: number; reactions: unknown }>;
      return page.find((x) => x.id === m.id)!.reactions;
    };
    expectStatus(await call("PUT", url("👍"), { token: a.token }), 204);
    expectStatus(await call("PUT", url("👍"), { token: a.token }), 204);
    expectStatus(await call("PUT", url("❤️"), { token: b.token }), 204);
    expectStatus(await call("PUT", url("👍"), { token: b.token }), 204);
    assert.deepEqual(await reactions(), [
      { emoji: "👍", user_ids: [a.user.id, b.user.id] },
      { emoji: "❤️", user_ids: [b.user.id] },
    ]);
    expectStatus(await call("DELETE", url("❤️"), { token: b.token }), 204);
    expectStatus(await call("DELETE", url("❤️"), { token: b.token }), 204);
    assert.deepEqual(await reactions(), [{ emoji: "👍", user_ids: [a.user.id, b.user.id] }]);
  });

  test("bad emoji, unknown message and a message of another channel", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const other = await newChannel(u.token);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: "x" } }), 200).json;
    const cases: Array<[string, string, number]> = [
      ["plain text", `/api/channels/${ch.id}/messages/${m.id}/reactions/abc`, 400],
      ["digits only", `/api/channels/${ch.id}/messages/${m.id}/reactions/123`, 400],
      ["broken encoding", `/api/channels/${ch.id}/messages/${m.id}/reactions/%F0%9F`, 400],
      ["keycap", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("1️⃣")}`, 204],
      ["flag", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("🇷🇺")}`, 204],
      ["family (ZWJ)", `/api/channels/${ch.id}/messages/${m.id}/reactions/${encodeURIComponent("👨‍👩‍👧")}`, 204],
      ["unknown message", `/api/channels/${ch.id}/messages/999999999/reactions/%F0%9F%91%8D`, 404],
      ["other channel", `/api/channels/${other.id}/messages/${m.id}/reactions/%F0%9F%91%8D`, 404],
      ["message id not a number", `/api/channels/${ch.id}/messages/abc/reactions/%F0%9F%91%8D`, 404],
    ];
    for (const [label, path, status] of cases) assert.equal((await call("PUT", path, { token: u.token })).status, status, label);
  });

  test("too many reactions at once answer 429 with Retry-After", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: "x" } }), 200).json;
    const statuses: number[] = [];
    let limited;
    for (let i = 0; i < 25; i++) {
      const r = await call(i % 2 ? "DELETE" : "PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/%F0%9F%94%A5`, { token: u.token });
      statuses.push(r.status);
      if (r.status === 429) limited ??= r;
    }
    assert.ok(statuses.slice(0, 10).every((s) => s === 204), `the first ten pass: ${statuses}`);
    assert.ok(limited, `some are refused: ${statuses}`);
    expectStatus(limited, 429, "rate_limited");
    assert.ok(Number(limited.headers.get("retry-after")) >= 1);
    // another user is not affected
    const other = await newUser();
    expectStatus(await call("PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/%F0%9F%94%A5`, { token: other.token }), 204);
  });
});
