// Editing and deleting messages: who may do what, what everyone sees live, and that a deleted
// picture's file leaves the data folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { admin, call, DATA_DIR, expectStatus, Live, newChannel, newUser, png, type Session } from "./helpers.ts";

const post = async (s: Session, channelId: string, body: string) =>
  expectStatus(await call("POST", `/api/channels/${channelId}/messages`, { token: s.token, body: { body } }), 200).json as { id: number };
const messageUrl = (channelId: string, id: number | string) => `/api/channels/${channelId}/messages/${id}`;
const history = async (s: Session, channelId: string) =>
  expectStatus(await call("GET", `/api/channels/${channelId}/messages`, { token: s.token }), 200).json as Array<Record<string, any>>;

/** Files in the attachment store whose bytes are exactly `bytes`. */
function storedCopies(bytes: Buffer): string[] {
  const root = path.join(DATA_DIR, "attachments");
  const out: string[] = [];
  for (const dir of fs.existsSync(root) ? fs.readdirSync(root) : []) {
    for (const name of fs.readdirSync(path.join(root, dir))) {
      const file = path.join(root, dir, name);
      if (fs.statSync(file).size === bytes.length && fs.readFileSync(file).equals(bytes)) out.push(file);
    }
  }
  return out;
}

describe("editing and deleting messages", () => {
  test("who may edit and delete, and what a request answers", async () => {
    const [author, other, boss] = [await newUser(), await newUser(), await admin()];
    const ch = await newChannel(author.token);
    const elsewhere = await newChannel(author.token);
    const picture = expectStatus(
      await call("POST", `/api/channels/${ch.id}/attachments?kind=image`, { token: author.token, raw: png(3, 3), contentType: "image/png" }),
      200,
    ).json as { id: number };
    const gone = await post(author, ch.id, "удалю");
    expectStatus(await call("DELETE", messageUrl(ch.id, gone.id), { token: author.token }), 204);
    const m = await post(author, ch.id, "опечатка");

    const cases: Array<[string, string, Session, string, unknown, number, string?]> = [
      ["another member edits", "PATCH", other, messageUrl(ch.id, m.id), { body: "чужое" }, 403],
      ["an administrator edits someone's", "PATCH", boss, messageUrl(ch.id, m.id), { body: "чужое" }, 403],
      ["empty text", "PATCH", author, messageUrl(ch.id, m.id), { body: "   " }, 400, "empty_message"],
      ["4001 characters", "PATCH", author, messageUrl(ch.id, m.id), { body: "я".repeat(4001) }, 400],
      ["a picture", "PATCH", author, messageUrl(ch.id, picture.id), { body: "подпись" }, 400, "not_text"],
      ["a deleted message", "PATCH", author, messageUrl(ch.id, gone.id), { body: "снова" }, 404, "message_not_found"],
      ["through another channel", "PATCH", author, messageUrl(elsewhere.id, m.id), { body: "там" }, 404, "message_not_found"],
      ["an unknown message", "PATCH", author, messageUrl(ch.id, 999_999_999), { body: "нет" }, 404, "message_not_found"],
      ["another member deletes", "DELETE", other, messageUrl(ch.id, m.id), undefined, 403],
      ["deleted twice", "DELETE", author, messageUrl(ch.id, gone.id), undefined, 404, "message_not_found"],
      ["a reaction on a deleted message", "PUT", other, `${messageUrl(ch.id, gone.id)}/reactions/%F0%9F%91%8D`, undefined, 404, "message_not_found"],
    ];
    for (const [what, method, who, url, body, status, code] of cases) {
      const r = await call(method, url, { token: who.token, body });
      assert.equal(r.status, status, `${what}: ${r.status} ${JSON.stringify(r.json)}`);
      if (code) assert.equal(r.json.error, code, what);
    }

    // The author's edit: 4000 characters fit, reactions stay.
    expectStatus(await call("PUT", `${messageUrl(ch.id, m.id)}/reactions/%F0%9F%91%8D`, { token: other.token }), 204);
    const edited = expectStatus(await call("PATCH", messageUrl(ch.id, m.id), { token: author.token, body: { body: `  ${"ё".repeat(4000)} ` } }), 200).json;
    assert.equal(edited.body, "ё".repeat(4000));
    assert.ok(edited.edited_at && Date.parse(edited.edited_at) >= Date.parse(edited.created_at));
    assert.deepEqual(edited.reactions, [{ emoji: "👍", user_ids: [other.user.id] }]);

    // An administrator deletes anyone's message; it stays in the history, empty.
    expectStatus(await call("DELETE", messageUrl(ch.id, m.id), { token: boss.token }), 204);
    const after = (await history(author, ch.id)).find((x) => x.id === m.id)!;
    assert.deepEqual([after.deleted, after.body, after.attachment, after.reactions], [true, "", null, []]);
    assert.equal((await history(author, ch.id)).find((x) => x.id === (picture as { id: number }).id)!.deleted, false);
  });

  test("everyone sees edits and deletions live, and a deleted picture's file is removed", async () => {
    const [author, watcher] = [await newUser(), await newUser()];
    const ch = await newChannel(author.token);
    const live = await Live.ready(watcher.token);
    try {
      const m = await post(author, ch.id, "первый вариант");
      expectStatus(await call("PATCH", messageUrl(ch.id, m.id), { token: author.token, body: { body: "второй вариант" } }), 200);
      const edit = await live.next((f) => f.t === "message_edited" && f.message.id === m.id);
      assert.equal(edit.message.body, "второй вариант");
      assert.ok(edit.message.edited_at);

      const bytes = png(37, 41);
      const picture = expectStatus(
        await call("POST", `/api/channels/${ch.id}/attachments?kind=image`, { token: author.token, raw: bytes, contentType: "image/png" }),
        200,
      ).json as { id: number; attachment: { id: string } };
      assert.equal(storedCopies(bytes).length, 1, "the upload is stored");
      expectStatus(await call("DELETE", messageUrl(ch.id, picture.id), { token: author.token }), 204);
      const del = await live.next((f) => f.t === "message_deleted" && f.message_id === picture.id);
      assert.equal(del.channel_id, ch.id);
      assert.deepEqual(storedCopies(bytes), [], "the deleted picture's file");
      expectStatus(await call("GET", `/api/attachments/${picture.attachment.id}`, { token: watcher.token }), 404);
    } finally {
      live.close();
    }
  });

  test("edits and deletions are rate limited per user", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const m = await post(u, ch.id, "0");
    const statuses: number[] = [];
    for (let i = 1; i <= 12; i++) statuses.push((await call("PATCH", messageUrl(ch.id, m.id), { token: u.token, body: { body: String(i) } })).status);
    assert.deepEqual(statuses.slice(0, 10), Array(10).fill(200));
    assert.ok(statuses.slice(10).includes(429), statuses.join(" "));
  });
});
