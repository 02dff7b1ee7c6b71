import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { InkSendQueue, type Batch } from "./sendQueue";

/** The flush period, written out rather than imported: a changed period fails here. */
const FLUSH_MS = 33;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function queueWithLog(): { queue: InkSendQueue; sent: Batch[] } {
  const sent: Batch[] = [];
  return { queue: new InkSendQueue((b) => sent.push(b), () => Date.now()), sent };
}

test("a stroke's first point goes out at once; the rest wait for flushes 33 ms apart, at most 48 per message", () => {
  const { queue, sent } = queueWithLog();
  for (let i = 0; i < 100; i++) queue.push("s", 1, i / 100, 0);
  expect(sent.map((b) => b.points)).toEqual([[0, 0]]);
  vi.advanceTimersByTime(FLUSH_MS - 1);
  expect(sent.length).toBe(1);
  vi.advanceTimersByTime(1);
  expect(sent.map((b) => b.points.length / 2)).toEqual([1, 48]);
  vi.advanceTimersByTime(FLUSH_MS);
  expect(sent.map((b) => b.points.length / 2)).toEqual([1, 48, 48]);
  vi.advanceTimersByTime(FLUSH_MS);
  expect(sent.map((b) => b.points.length / 2)).toEqual([1, 48, 48, 3]);
  vi.advanceTimersByTime(FLUSH_MS * 5);
  expect(sent.length).toBe(4);
});

test("a point goes at once only when the last message is 33 ms old; sooner it waits out the rest of the 33 ms", () => {
  const { queue, sent } = queueWithLog();
  queue.push("s", 1, 0.1, 0);
  vi.advanceTimersByTime(10);
  queue.push("s", 1, 0.2, 0);
  vi.advanceTimersByTime(FLUSH_MS - 10 - 1);
  expect(sent.length).toBe(1);
  vi.advanceTimersByTime(1);
  expect(sent.map((b) => b.points)).toEqual([[0.1, 0], [0.2, 0]]);
  vi.advanceTimersByTime(FLUSH_MS);
  queue.push("s", 1, 0.3, 0);
  expect(sent.length).toBe(3);
  queue.push("s", 1, 0.4, 0);
  expect(sent.length).toBe(3);
});

test("ending the stroke flushes everything at once", () => {
  const { queue, sent } = queueWithLog();
  for (let i = 0; i < 60; i++) queue.push("s", 1, 0, i / 60);
  queue.flushAll();
  expect(sent.map((b) => b.points.length / 2)).toEqual([1, 48, 11]);
  vi.advanceTimersByTime(FLUSH_MS * 3);
  expect(sent.length).toBe(3);
});

test("points of another stream flush the queue first; dropped points are never sent", () => {
  const { queue, sent } = queueWithLog();
  queue.push("a", 1, 0.1, 0.1);
  queue.push("a", 1, 0.15, 0.1);
  queue.push("b", 2, 0.2, 0.2);
  expect(sent).toEqual([
    { stream: "a", stroke: 1, points: [0.1, 0.1] },
    { stream: "a", stroke: 1, points: [0.15, 0.1] },
  ]);
  queue.drop();
  vi.advanceTimersByTime(FLUSH_MS * 3);
  expect(sent.length).toBe(2);
});
