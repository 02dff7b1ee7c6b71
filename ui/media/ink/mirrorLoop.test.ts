import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { MirrorLoop } from "./mirrorLoop";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function loop(aliveUntil: number) {
  const log: string[] = [];
  let lastSync = Number.NEGATIVE_INFINITY;
  const l = new MirrorLoop({
    now: () => Date.now(),
    shouldAnimate: (now) => now < aliveUntil,
    tick: (now) => {
      if (now - lastSync < 32) return;
      lastSync = now;
      log.push(`sync ${now}`);
    },
    settle: () => log.push(`settle ${Date.now()}`),
    hideAll: () => log.push(`hide ${Date.now()}`),
  });
  return { l, log };
}

test("runs on timers every 32 ms while the animation lasts, then hides and settles once", () => {
  vi.setSystemTime(0);
  const { l, log } = loop(100);
  l.start();
  l.start();
  vi.advanceTimersByTime(1000);
  expect(log).toEqual(["sync 0", "sync 32", "sync 64", "sync 96", "hide 128", "settle 128"]);
});

test("stop hides at once and no step runs after it; a start after it runs again", () => {
  vi.setSystemTime(0);
  const { l, log } = loop(10_000);
  l.start();
  vi.advanceTimersByTime(1);
  l.stop();
  vi.advanceTimersByTime(500);
  expect(log).toEqual(["sync 0", "hide 1"]);
  l.start();
  vi.advanceTimersByTime(1);
  expect(log).toEqual(["sync 0", "hide 1", "sync 501"]);
});
