import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { MessageSearch, SEARCH_DELAY_MS } from "../messageSearch.svelte";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const found = (id: number) => ({ id, channel_id: "c1", user_id: "u1", username: "a", body: `m${id}`, kind: "text", created_at: "t" });

test("asks once typing pauses, and an older answer arriving late does not replace the newer one", async () => {
  const answers = new Map<string, (v: unknown) => void>();
  const asked: string[] = [];
  const s = new MessageSearch((q) => {
    asked.push(q);
    return new Promise((resolve) => answers.set(q, resolve));
  });
  s.set("д");
  s.set("де");
  await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
  s.set("демо");
  await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
  expect(asked).toEqual(["де", "демо"]);
  answers.get("демо")!({ results: [found(2)], terms: ["демо"] });
  await vi.advanceTimersByTimeAsync(0);
  answers.get("де")!({ results: [found(1)], terms: ["де"] });
  await vi.advanceTimersByTimeAsync(0);
  expect([s.results.map((m) => m.id), s.terms, s.answered, s.loading]).toEqual([[2], ["демо"], "демо", false]);
  s.clear();
  expect([s.results, s.answered]).toEqual([[], ""]);
});

test("a failed search says so and the next one clears it", async () => {
  let fail = true;
  const s = new MessageSearch(async () => {
    if (fail) throw new Error("offline");
    return { results: [], terms: ["x"] };
  });
  s.set("x");
  await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
  expect(s.failed).toBe(true);
  fail = false;
  s.set("xy");
  await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
  expect([s.failed, s.answered]).toEqual([false, "xy"]);
});
