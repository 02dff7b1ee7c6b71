import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { gatheringDone, type Peer } from "./peer";
import { FakePeer } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// What happens 300 ms into the wait, and how long the wait has lasted (-1: still waiting) at 1499 and 1500 ms.
test.each([
  ["nothing else happens", () => undefined, -1, 1500],
  ["gathering completes", (pc: FakePeer) => ((pc.iceGatheringState = "complete"), pc.emit("icegatheringstatechange")), 300, 300],
  ["the connection closes", (pc: FakePeer) => pc.setState("closed"), 300, 300],
] as const)("the ICE-gathering wait when %s", async (_n, at300, by1499, by1500) => {
  const pc = new FakePeer();
  const start = Date.now();
  let waited = -1;
  void gatheringDone(pc as unknown as Peer).then(() => (waited = Date.now() - start));
  await vi.advanceTimersByTimeAsync(300);
  at300(pc);
  await vi.advanceTimersByTimeAsync(1199);
  expect(waited).toBe(by1499);
  await vi.advanceTimersByTimeAsync(1);
  expect(waited).toBe(by1500);
});
