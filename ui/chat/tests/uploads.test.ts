import { describe, expect, test } from "vitest";
import { ApiError } from "../../core/apiError";
import { normalizeMessage, type Message } from "../records";
import { uploadFailureText, UploadQueue, type OutgoingItem } from "../uploads.svelte";

function setup() {
  const calls: string[] = [];
  const errors: string[] = [];
  const live = new Set<string>();
  let n = 0;
  const script: Array<(it: OutgoingItem) => Promise<Message>> = [];
  const ok = (it: OutgoingItem) =>
    Promise.resolve(normalizeMessage({ id: 1, channel_id: it.channelId, kind: it.kind, attachment: { id: it.attachmentId, mime: "image/png" } }));
  const q = new UploadQueue({
    upload: (it) => {
      calls.push(`${it.channelId}:${it.caption}:${it.attachmentId}`);
      return (script.shift() ?? ok)(it);
    },
    error: (t) => errors.push(t),
    newId: () => `id${++n}`,
    createUrl: () => {
      const u = `blob:${++n}`;
      live.add(u);
      return u;
    },
    revokeUrl: (u) => live.delete(u),
  });
  const pic = (channelId: string, caption = "") => ({ channelId, kind: "image" as const, file: new Blob(["x"]), caption });
  return { q, calls, errors, live, script, pic };
}

describe("upload queue", () => {
  test("uploads one at a time in order across channels and frees each URL on success", async () => {
    const t = setup();
    t.q.enqueue([t.pic("a", "подпись"), t.pic("a")]);
    t.q.enqueue([t.pic("b")]);
    await t.q.settled();
    expect(t.calls.map((c) => c.split(":").slice(0, 2).join(":"))).toEqual(["a:подпись", "a:", "b:"]);
    expect(t.q.items).toEqual([]);
    expect(t.live.size).toBe(0);
  });

  test("a 429 stays 'error' with its text, and a retry sends it under a new attachment id", async () => {
    const t = setup();
    t.script.push(() => Promise.reject(new ApiError(429, "rate", "x")));
    const [item] = t.q.enqueue([t.pic("a")]);
    await t.q.settled();
    expect(t.q.items[0].status).toBe("error");
    expect(t.errors).toEqual(["Слишком много загрузок. Подождите немного и нажмите отправку ещё раз."]);
    const first = item.attachmentId;
    t.q.retry(item.localId);
    expect(t.q.items[0].status).toBe("sending");
    await t.q.settled();
    expect(t.q.items).toEqual([]);
    expect(t.calls[1].endsWith(first)).toBe(false);
  });

  test("an item confirmed by the realtime event before its reply is removed at once", async () => {
    const t = setup();
    let release: () => void = () => {};
    t.script.push((it) => new Promise((r) => (release = () => r(normalizeMessage({ id: 1, attachment: { id: it.attachmentId, mime: "image/png" } })))));
    const [item] = t.q.enqueue([t.pic("a")]);
    t.q.reconcile("b", [normalizeMessage({ id: 1, attachment: { id: item.attachmentId, mime: "image/png" } })]);
    expect(t.q.items).toHaveLength(1); // another channel's message does not count
    t.q.reconcile("a", [normalizeMessage({ id: 1, attachment: { id: item.attachmentId, mime: "image/png" } })]);
    expect(t.q.items).toEqual([]);
    release();
    await t.q.settled();
    expect(t.errors).toEqual([]);
  });

  test("a reply without an attachment is not taken for a success", async () => {
    const t = setup();
    t.script.push(() => Promise.resolve(normalizeMessage({ id: 1, kind: "image" })));
    t.q.enqueue([t.pic("a")]);
    await t.q.settled();
    expect(t.q.items[0].status).toBe("error");
  });

  test.each([
    { err: new ApiError(413, "too_large", "Файл слишком большой"), kind: "image" as const, want: "Файл слишком большой. Нажмите отправку, чтобы повторить." },
    { err: new TypeError("x"), kind: "image" as const, want: "Не удалось отправить изображение. Нажмите отправку, чтобы повторить." },
    { err: new TypeError("x"), kind: "voice" as const, want: "Не удалось отправить голосовое сообщение. Нажмите отправку, чтобы повторить." },
  ])("failure text $want", ({ err, kind, want }) => {
    expect(uploadFailureText(err, kind)).toBe(want);
  });
});
