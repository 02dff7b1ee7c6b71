// A text message sent with the sender's own key is posted once however often it is retried.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe, test } from "node:test";
import { call, expectStatus, Live, newChannel, newUser } from "./helpers.ts";

describe("messages with the sender's key", () => {
  test("a retry answers the first message and tells nobody twice; other keys and no key post anew", async () => {
    const [u, watcher] = [await newUser(), await newUser()];
    const ch = await newChannel(u.token);
    const live = await Live.ready(watcher.token);
    try {
      const url = `/api/channels/${ch.id}/messages`;
      const key = crypto.randomUUID();
      const first = expectStatus(await call("POST", url, { token: u.token, body: { body: "один раз", client_key: key } }), 200).json;
      // Retried at the same moment and later, the key in capitals too.
      const again = await Promise.all([
        call("POST", url, { token: u.token, body: { body: "один раз", client_key: key } }),
        call("POST", url, { token: u.token, body: { body: "один раз", client_key: key.toUpperCase() } }),
      ]);
      for (const r of again) assert.equal(expectStatus(r, 200).json.id, first.id);
      const other = expectStatus(await call("POST", url, { token: u.token, body: { body: "другое", client_key: crypto.randomUUID() } }), 200).json;
      const plain = expectStatus(await call("POST", url, { token: u.token, body: { body: "без ключа" } }), 200).json;
      assert.ok(other.id > first.id && plain.id > other.id);
      await live.next((f) => f.t === "message" && f.message.id === plain.id);
      assert.equal(live.frames.filter((f) => f.t === "message" && f.message.id === first.id).length, 1);

      const page = expectStatus(await call("GET", url, { token: u.token }), 200).json as Array<{ body: string }>;
      assert.deepEqual(page.map((m) => m.body), ["один раз", "другое", "без ключа"]);
      // Another member's identical key is theirs.
      const mine = expectStatus(await call("POST", url, { token: watcher.token, body: { body: "мой", client_key: key } }), 200).json;
      assert.notEqual(mine.id, first.id);

      for (const bad of ["nope", 42, ""]) {
        expectStatus(await call("POST", url, { token: u.token, body: { body: "x", client_key: bad } }), 400, "bad_client_key");
      }
    } finally {
      live.close();
    }
  });
});
