import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { FLUSH_MS, InkSendQueue, type Batch } from "./sendQueue";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function queueWithLog(): { queue: InkSendQueue; sent: Batch[] } {
  const sent: Batch[] = [];
  return { queue: new InkSendQueue((b) => sent.push(b)), sent };
}

test("points wait for the 33 ms flush, at most 48 per message, one message per flush", () => {
  const { queue, sent } = queueWithLog();
  for (let i = 0; i < 100; i++) queue.push("s", 1, i / 100, 0);
  vi.advanceTimersByTime(FLUSH_MS - 1);
  expect(sent).toEqual([]);
  vi.advanceTimersByTime(1);
  expect(sent.map((b) => b.points.length / 2)).toEqual([48]);
  vi.advanceTimersByTime(FLUSH_MS);
  expect(sent.map((b) => b.points.length / 2)).toEqual([48, 48]);
  vi.advanceTimersByTime(FLUSH_MS);
  expect(sent.map((b) => b.points.length / 2)).toEqual([48, 48, 4]);
  vi.advanceTimersByTime(FLUSH_MS * 5);
  expect(sent.length).toBe(3);
});

test("ending the stroke flushes everything at once", () => {
  const { queue, sent } = queueWithLog();
  for (let i = 0; i < 60; i++) queue.push("s", 1, 0, i / 60);
  queue.flushAll();
  expect(sent.map((b) => b.points.length / 2)).toEqual([48, 12]);
  vi.advanceTimersByTime(FLUSH_MS * 3);
  expect(sent.length).toBe(2);
});

test("points of another stream flush the queue first; dropped points are never sent", () => {
  const { queue, sent } = queueWithLog();
  queue.push("a", 1, 0.1, 0.1);
  queue.push("b", 2, 0.2, 0.2);
  expect(sent).toEqual([{ stream: "a", stroke: 1, points: [0.1, 0.1] }]);
  queue.drop();
  vi.advanceTimersByTime(FLUSH_MS * 3);
  expect(sent.length).toBe(1);
});
