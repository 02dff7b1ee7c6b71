// The text outbox against a scripted server: what waits, what goes out, in which order, under which key.
import { expect, test } from "vitest";
import { ApiError } from "../../core/apiError";
import { TextOutbox } from "../textOutbox.svelte";

type Answer = "ok" | "down" | ApiError;

function rig(answers: Answer[]) {
  const posted: { channelId: string; text: string; key: string }[] = [];
  const waits: number[] = [];
  const errors: string[] = [];
  let release: (() => void) | null = null;
  let ids = 0;
  const outbox = new TextOutbox({
    post: async (channelId, text, key) => {
      posted.push({ channelId, text, key });
      const a = answers.shift() ?? "ok";
      if (a === "down") throw new TypeError("Failed to fetch");
      if (a instanceof ApiError) throw a;
    },
    // Each wait ends when the test says so (or when the outbox is resumed).
    wait: (ms, resumed) => {
      waits.push(ms);
      return new Promise<void>((resolve) => {
        release = resolve;
        void resumed.then(resolve);
      });
    },
    newId: () => `k${++ids}`,
    error: (t) => errors.push(t),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { outbox, posted, waits, errors, settle, tick: async () => (release?.(), settle()) };
}

test("written while the server is away, messages wait in order and each goes out once under its own key", async () => {
  const r = rig(["down", "down", "ok", "ok"]);
  r.outbox.send("c1", "первое");
  r.outbox.send("c1", "второе");
  await r.settle();
  expect(r.outbox.items.map((i) => [i.text, i.status])).toEqual([
    ["первое", "waiting"],
    ["второе", "waiting"],
  ]);
  await r.tick(); // the retry schedule: still down
  expect(r.waits).toEqual([1000, 2000]);
  r.outbox.resume(); // the connection is back
  await r.settle();
  expect(r.posted.map((p) => `${p.text}/${p.key}`)).toEqual(["первое/k1", "первое/k1", "первое/k1", "второе/k2"]);
  expect(r.outbox.items).toEqual([]);
});

test("a refused message keeps the server's words and lets the next go; it is retried under its key or dropped", async () => {
  const r = rig([new ApiError(400, "bad", "Сообщение: не больше 4000 символов"), "ok", "ok"]);
  r.outbox.send("c1", "длинное", "потом");
  await r.settle();
  expect(r.outbox.items.map((i) => [i.text, i.status, i.error])).toEqual([["длинное", "error", "Сообщение: не больше 4000 символов"]]);
  expect(r.errors).toEqual(["Сообщение не отправлено: Сообщение: не больше 4000 символов"]);
  r.outbox.retry("k1");
  await r.settle();
  expect(r.posted.map((p) => `${p.text}/${p.key}`)).toEqual(["длинное/k1", "потом/k2", "длинное/k1"]);
  expect(r.outbox.items).toEqual([]);
});

test("a waiting message can be cancelled and is never sent; one being sent cannot", async () => {
  const r = rig(["down"]);
  r.outbox.send("c1", "передумал");
  expect(r.outbox.items[0]!.status).toBe("sending");
  r.outbox.cancel("k1");
  expect(r.outbox.items).toHaveLength(1);
  await r.settle();
  r.outbox.cancel("k1");
  expect(r.outbox.items).toEqual([]);
  await r.tick();
  expect(r.posted).toHaveLength(1);
});

test("too often: waits what the server asks; after a sign-out nothing queued before goes out", async () => {
  const r = rig([new ApiError(429, "rate_limited", "Слишком часто", 3000), "ok"]);
  r.outbox.send("c1", "раз");
  await r.settle();
  expect(r.waits).toEqual([3000]);
  r.outbox.clear();
  r.outbox.send("c2", "новая сессия");
  await r.settle();
  expect(r.posted.map((p) => p.text)).toEqual(["раз", "новая сессия"]);
  expect(r.outbox.items).toEqual([]);
});
