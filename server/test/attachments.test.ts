import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { DATA_DIR, call, expectStatus, jpeg, newChannel, newUser, ogg, pdf, png, webm } from "./helpers.ts";

const storedFiles = (): number => {
  const root = path.join(DATA_DIR, "attachments");
  if (!fs.existsSync(root)) return 0;
  return fs.readdirSync(root).reduce((n, d) => n + fs.readdirSync(path.join(root, d)).length, 0);
};

const upload = (token: string, channelId: string, query: string, raw: Buffer, contentType: string) =>
  call("POST", `/api/channels/${channelId}/attachments?${query}`, { token, raw, contentType });

describe("attachments", () => {
  test("an image upload becomes a message with its attachment and is served with its type", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const id = crypto.randomUUID();
    const file = png(640, 480);
    const m = expectStatus(await upload(u.token, ch.id, `kind=image&caption=${encodeURIComponent("  подпись ")}&id=${id}`, file, "image/png"), 200).json;
    assert.equal(m.kind, "image");
    assert.equal(m.body, "подпись");
    assert.deepEqual(m.attachment, { id, kind: "image", mime: "image/png", size: file.length, width: 640, height: 480 });
    const got = expectStatus(await call("GET", `/api/attachments/${id}`, { token: u.token }), 200);
    assert.equal(got.headers.get("content-type"), "image/png");
    assert.ok(got.bytes.equals(file));
    expectStatus(await call("GET", `/api/attachments/${id}`), 401);

    const page = expectStatus(await call("GET", `/api/channels/${ch.id}/messages`, { token: u.token }), 200).json;
    assert.deepEqual(page.at(-1).attachment, m.attachment);
  });

  test("a voice upload: duration kept, type from content, no caption", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const m = expectStatus(await upload(u.token, ch.id, "kind=voice&duration_ms=4200&caption=ignored", webm(), "audio/webm;codecs=opus"), 200).json;
    assert.equal(m.kind, "voice");
    assert.equal(m.body, "");
    assert.equal(m.attachment.mime, "audio/webm");
    assert.equal(m.attachment.duration_ms, 4200);
    assert.match(m.attachment.id, /^[0-9a-f-]{36}$/);
    const j = expectStatus(await upload(u.token, ch.id, "kind=image", jpeg(300, 200), "image/jpg"), 200).json;
    assert.deepEqual([j.attachment.mime, j.attachment.width, j.attachment.height], ["image/jpeg", 300, 200]);
  });

  test("an attachment id is accepted once and only as a UUID", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const id = crypto.randomUUID();
    expectStatus(await upload(u.token, ch.id, `kind=image&id=${id}`, png(2, 2), "image/png"), 200);
    const before = storedFiles();
    const cases: Array<[string, string, number, string]> = [
      ["reused", id, 409, "attachment_exists"],
      ["reused in upper case", id.toUpperCase(), 409, "attachment_exists"],
      ["parent path", "../../kelvra.sqlite3", 400, "invalid_attachment_id"],
      ["absolute path", "/etc/passwd", 400, "invalid_attachment_id"],
      ["encoded slash", "..%2F..%2Fx", 400, "invalid_attachment_id"],
      ["not a uuid", "hello", 400, "invalid_attachment_id"],
      ["uuid with suffix", `${crypto.randomUUID()}/x`, 400, "invalid_attachment_id"],
    ];
    for (const [label, badId, status, error] of cases) {
      const r = await upload(u.token, ch.id, `kind=image&id=${encodeURIComponent(badId)}`, png(2, 2), "image/png");
      assert.equal(r.status, status, label);
      assert.equal(r.json.error, error, label);
    }
    assert.equal(storedFiles(), before, "refused uploads store nothing");
    expectStatus(await call("GET", "/api/attachments/..%2F..%2Fkelvra.sqlite3", { token: u.token }), 404);
  });

  test("oversized and mistyped uploads are refused and nothing is stored", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const before = storedFiles();
    const lastId = async () => (expectStatus(await call("GET", "/api/channels", { token: u.token }), 200).json as Array<{ id: string; last_message_id: number }>).find((c) => c.id === ch.id)!.last_message_id;
    const cases: Array<[string, string, Buffer, string, number]> = [
      ["image over 8 MiB", "kind=image", png(4, 4, 8 * 1024 * 1024 + 1), "image/png", 413],
      ["voice over 5 MiB", "kind=voice", webm(5 * 1024 * 1024 + 1), "audio/webm", 413],
      ["PDF declared as PNG", "kind=image", pdf(), "image/png", 415],
      ["PDF declared as PDF", "kind=image", pdf(), "application/pdf", 415],
      ["voice declared as image", "kind=image", ogg(), "image/png", 415],
      ["image sent as voice", "kind=voice", png(4, 4), "audio/ogg", 415],
      ["PNG signature, no header", "kind=image", Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0]), "image/png", 415],
      ["no kind", "", png(4, 4), "image/png", 400],
      ["unknown kind", "kind=video", png(4, 4), "image/png", 400],
      ["caption of 501 characters", `kind=image&caption=${encodeURIComponent("я".repeat(501))}`, png(4, 4), "image/png", 400],
      ["negative duration", "kind=voice&duration_ms=-5", webm(), "audio/webm", 400],
      ["empty body", "kind=image", Buffer.alloc(0), "image/png", 400],
    ];
    for (const [label, query, raw, type, status] of cases) {
      const r = await upload(u.token, ch.id, query, raw, type);
      assert.equal(r.status, status, `${label}: ${r.bytes.toString("utf8").slice(0, 200)}`);
    }
    assert.equal(storedFiles(), before);
    assert.equal(await lastId(), 0, "no message was created");
    // exactly at the limit is fine
    expectStatus(await upload(u.token, ch.id, "kind=image", png(4, 4, 8 * 1024 * 1024), "image/png"), 200);
  });

  test("uploads too fast answer 429", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const statuses: number[] = [];
    for (let i = 0; i < 13; i++) statuses.push((await upload(u.token, ch.id, "kind=voice", ogg(64), "audio/ogg")).status);
    assert.deepEqual(statuses.slice(0, 10), Array(10).fill(200));
    assert.ok(statuses.slice(10).includes(429), String(statuses));
  });

  test("deleting a channel removes its files; their ids stay used", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const id = crypto.randomUUID();
    expectStatus(await upload(u.token, ch.id, `kind=image&id=${id}`, png(3, 3), "image/png"), 200);
    const before = storedFiles();
    expectStatus(await call("DELETE", `/api/channels/${ch.id}`, { token: u.token }), 204);
    assert.equal(storedFiles(), before - 1);
    expectStatus(await call("GET", `/api/attachments/${id}`, { token: u.token }), 404);
    const again = await newChannel(u.token);
    expectStatus(await upload(u.token, again.id, `kind=image&id=${id}`, png(3, 3), "image/png"), 409);
  });
});

describe("avatars", () => {
  test("upload, fetch by version, replace, delete", async () => {
    const u = await newUser();
    expectStatus(await call("GET", `/api/users/${u.user.id}/avatar`, { token: u.token }), 404, "no_avatar");
    const first = png(64, 64);
    const rec1 = expectStatus(await call("PUT", "/api/me/avatar", { token: u.token, raw: first, contentType: "image/png" }), 200).json;
    assert.equal(rec1.id, u.user.id);
    assert.ok(rec1.avatar_version > 0);
    const got = expectStatus(await call("GET", `/api/users/${u.user.id}/avatar?v=${rec1.avatar_version}`, { token: u.token }), 200);
    assert.equal(got.headers.get("content-type"), "image/png");
    assert.ok(got.bytes.equals(first));
    const rec2 = expectStatus(await call("PUT", "/api/me/avatar", { token: u.token, raw: png(32, 32), contentType: "image/png" }), 200).json;
    assert.ok(rec2.avatar_version > rec1.avatar_version);
    const cleared = expectStatus(await call("DELETE", "/api/me/avatar", { token: u.token }), 200).json;
    assert.equal(cleared.avatar_version, 0);
    expectStatus(await call("GET", `/api/users/${u.user.id}/avatar`, { token: u.token }), 404);
    // a new picture after removal never reuses an old version number
    const rec3 = expectStatus(await call("PUT", "/api/me/avatar", { token: u.token, raw: png(8, 8), contentType: "image/png" }), 200).json;
    assert.ok(rec3.avatar_version > rec2.avatar_version);
  });

  test("only PNG up to 3 MiB, checked by content", async () => {
    const u = await newUser();
    const cases: Array<[string, Buffer, string, number]> = [
      ["JPEG declared as PNG", jpeg(10, 10), "image/png", 415],
      ["JPEG declared as JPEG", jpeg(10, 10), "image/jpeg", 415],
      ["over 3 MiB", png(4, 4, 3 * 1024 * 1024 + 1), "image/png", 413],
      ["exactly 3 MiB", png(4, 4, 3 * 1024 * 1024), "image/png", 200],
    ];
    for (const [label, raw, type, status] of cases) {
      assert.equal((await call("PUT", "/api/me/avatar", { token: u.token, raw, contentType: type })).status, status, label);
    }
  });
});
