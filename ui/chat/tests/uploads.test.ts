import { describe, expect, test } from "vitest";
import { ApiError } from "../../core/apiError";
import { normalizeMessage, type Message } from "../records";
import { uploadFailureText, UploadQueue, type OutgoingItem } from "../uploads.svelte";

function setup() {
  const calls: string[] = [];
  const errors: string[] = [];
  const infos: string[] = [];
  const waits: number[] = [];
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
    info: (t) => infos.push(t),
    wait: (ms) => {
      waits.push(ms);
      return Promise.resolve();
    },
    newId: () => `id${++n}`,
    createUrl: () => {
      const u = `blob:${++n}`;
      live.add(u);
      return u;
    },
    revokeUrl: (u) => live.delete(u),
  });
  const pic = (channelId: string, caption = "") => ({ channelId, kind: "image" as const, file: new Blob(["x"]), caption });
  return { q, calls, errors, infos, waits, live, script, pic };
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

  test("a failure stays 'error' with its text, and a retry sends it under a new attachment id", async () => {
    const t = setup();
    t.script.push(() => Promise.reject(new ApiError(500, "x", "Ошибка 500")));
    const [item] = t.q.enqueue([t.pic("a")]);
    await t.q.settled();
    expect(t.q.items[0].status).toBe("error");
    expect(t.errors).toEqual(["Ошибка 500. Нажмите отправку, чтобы повторить."]);
    const first = item.attachmentId;
    t.q.retry(item.localId);
    expect(t.q.items[0].status).toBe("sending");
    const second = t.q.items[0].attachmentId;
    await t.q.settled();
    expect(t.q.items).toEqual([]);
    expect(second).not.toBe(first);
    expect(t.calls).toEqual([`a::${first}`, `a::${second}`]);
  });

  test("a 429 waits as long as the server asks and sends again by itself, under a new id", async () => {
    const t = setup();
    t.script.push(() => Promise.reject(new ApiError(429, "rate_limited", "x", 3000)));
    t.script.push(() => Promise.reject(new ApiError(429, "rate_limited", "x", null)));
    t.q.enqueue([t.pic("a"), t.pic("b")]);
    await t.q.settled();
    expect(t.q.items).toEqual([]);
    expect(t.errors).toEqual([]);
    expect(t.waits).toEqual([3000, 2000]);
    expect(t.infos).toEqual(["Слишком много загрузок. Отправка продолжится через 3 с."]);
    expect(t.calls.map((c) => c.split(":")[0])).toEqual(["a", "a", "a", "b"]);
    expect(new Set(t.calls.map((c) => c.split(":")[2])).size).toBe(4);
  });

  test("after five 429 in a row the item is left 'error' with the Part's text", async () => {
    const t = setup();
    for (let i = 0; i < 5; i++) t.script.push(() => Promise.reject(new ApiError(429, "rate_limited", "x", 1000)));
    t.q.enqueue([t.pic("a")]);
    await t.q.settled();
    expect(t.q.items[0].status).toBe("error");
    expect(t.errors).toEqual(["Слишком много загрузок. Подождите немного и нажмите отправку ещё раз."]);
  });

  test("a failed item can be removed; one being sent cannot", async () => {
    const t = setup();
    t.script.push(() => Promise.reject(new ApiError(415, "unsupported_type", "Неподдерживаемый тип файла")));
    const [item] = t.q.enqueue([t.pic("a")]);
    t.q.discard(item.localId);
    expect(t.q.items).toHaveLength(1);
    await t.q.settled();
    t.q.discard(item.localId);
    expect(t.q.items).toEqual([]);
    expect(t.live.size).toBe(0);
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
