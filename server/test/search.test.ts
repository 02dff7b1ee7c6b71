// Search over the messages: Russian and English word forms, newest first, kept in step with edits,
// deletions and deleted channels.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe, test } from "node:test";
import { call, expectStatus, newChannel, newUser, type Session } from "./helpers.ts";

/** A word of Latin letters no other test writes, so concurrent tests do not meet in the results. */
const marker = () => "zq" + Array.from(crypto.randomBytes(6), (b) => String.fromCharCode(97 + (b % 26))).join("");

async function search(u: Session, q: string, extra = ""): Promise<{ terms: string[]; results: Array<{ id: number; body: string; channel_id: string }> }> {
  return expectStatus(await call("GET", `/api/search?q=${encodeURIComponent(q)}${extra}`, { token: u.token }), 200).json;
}

describe("search", () => {
  test("finds word forms in Russian and English, every word of the query, newest first", async () => {
    const u = await newUser();
    const [a, b] = [await newChannel(u.token), await newChannel(u.token)];
    const m = marker();
    const post = async (channelId: string, body: string) =>
      expectStatus(await call("POST", `/api/channels/${channelId}/messages`, { token: u.token, body: { body: `${body} ${m}` } }), 200).json.id as number;
    const first = await post(a.id, "Завтра демонстрация экрана в восемь");
    const second = await post(b.id, "We shared the screen yesterday");
    const third = await post(a.id, "Ёлка и демонстрации экранов");
    const fourth = await post(b.id, "Встреча в Café Noir");

    const cases: Array<[string, number[]]> = [
      ["демонстрации", [third, first]],
      ["ДЕМОНСТРАЦИЮ экран", [third, first]],
      ["елка", [third]],
      ["sharing screens", [second]],
      ["демонстрация кошки", []],
      ["демонс", [third, first]],
      ["cafe", [fourth]], // Latin letters are found without their accents, and with them
      ["CAFÉ noir", [fourth]],
    ];
    for (const [q, ids] of cases) assert.deepEqual((await search(u, `${q} ${m}`)).results.map((r) => r.id), ids, q);
    const page = await search(u, `экран ${m}`, `&limit=1&before=${third}`);
    assert.deepEqual(page.results.map((r) => r.id), [first]);
    assert.deepEqual((await search(u, "   ")).results, []);
    expectStatus(await call("GET", `/api/search?q=${"я".repeat(201)}`, { token: u.token }), 400, "query_too_long");
  });

  test("an edit, a deletion and a deleted channel keep the index in step", async () => {
    const u = await newUser();
    const [ch, gone] = [await newChannel(u.token), await newChannel(u.token)];
    const m = marker();
    const id = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: u.token, body: { body: `старый текст ${m}` } }), 200).json.id;
    expectStatus(await call("POST", `/api/channels/${gone.id}/messages`, { token: u.token, body: { body: `удалённый канал ${m}` } }), 200);
    expectStatus(await call("PATCH", `/api/channels/${ch.id}/messages/${id}`, { token: u.token, body: { body: `новый текст ${m}` } }), 200);
    assert.deepEqual((await search(u, `старый ${m}`)).results, []);
    assert.deepEqual((await search(u, `новые ${m}`)).results.map((r) => r.body), [`новый текст ${m}`]);
    expectStatus(await call("DELETE", `/api/channels/${gone.id}`, { token: u.token }), 204);
    assert.deepEqual((await search(u, `канал ${m}`)).results, []);
    expectStatus(await call("DELETE", `/api/channels/${ch.id}/messages/${id}`, { token: u.token }), 204);
    assert.deepEqual((await search(u, m)).results, []);
  });
});
