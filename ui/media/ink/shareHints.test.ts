import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ShareHintBook, type ShareHintView } from "./shareHints";

// Each step: at time `at` (ms from the start) a drawer is noted on a stream, or nothing happens and the
// view is read. `view` is what the sharer sees after the step; `publishes` counts republished views so far.
type Step = { at: number; note?: [stream: string, drawer: string]; view: Record<string, string>; publishes: number };

describe("ShareHintBook", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  const cases: [string, Step[]][] = [
    [
      "an entry lives 4000 ms after its note",
      [
        { at: 0, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 1 },
        { at: 3999, view: { s1: "bob" }, publishes: 1 },
        { at: 4000, view: {}, publishes: 2 },
      ],
    ],
    [
      "a note within 500 ms of the publish is silent but still extends the entry",
      [
        { at: 0, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 1 },
        { at: 499, note: ["s1", "carl"], view: { s1: "bob" }, publishes: 1 },
        { at: 4000, view: { s1: "bob" }, publishes: 1 },
        { at: 4499, view: {}, publishes: 2 },
      ],
    ],
    [
      "a note 500 ms or more after the publish republishes with the new drawer",
      [
        { at: 0, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 1 },
        { at: 500, note: ["s1", "carl"], view: { s1: "carl" }, publishes: 2 },
        { at: 4499, view: { s1: "carl" }, publishes: 2 },
        { at: 4500, view: {}, publishes: 3 },
      ],
    ],
    [
      "two screens expire separately, each removal republished",
      [
        { at: 0, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 1 },
        { at: 100, note: ["s2", "bob"], view: { s1: "bob", s2: "bob" }, publishes: 2 },
        { at: 4000, view: { s2: "bob" }, publishes: 3 },
        { at: 4100, view: {}, publishes: 4 },
      ],
    ],
    [
      "a stream noted again after expiry comes back",
      [
        { at: 0, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 1 },
        { at: 4000, view: {}, publishes: 2 },
        { at: 4200, note: ["s1", "bob"], view: { s1: "bob" }, publishes: 3 },
        { at: 8200, view: {}, publishes: 4 },
      ],
    ],
  ];

  test.each(cases)("%s", (_name, steps) => {
    let view: ShareHintView = {};
    let publishes = 0;
    const book = new ShareHintBook(
      () => Date.now(),
      (v) => {
        view = v;
        publishes++;
      },
    );
    for (const step of steps) {
      vi.advanceTimersByTime(step.at - Date.now());
      if (step.note) book.note(...step.note);
      expect(Object.fromEntries(Object.entries(view).map(([k, h]) => [k, h.identity]))).toEqual(step.view);
      expect(publishes).toBe(step.publishes);
    }
    expect(vi.getTimerCount()).toBe(0);
  });

  test("the published end is the note's time plus 4000 ms; clearing stops the timer", () => {
    let view: ShareHintView = {};
    const book = new ShareHintBook(() => Date.now(), (v) => (view = v));
    vi.advanceTimersByTime(250);
    book.note("s1", "bob");
    expect(view).toEqual({ s1: { identity: "bob", until: 4250 } });
    book.clear();
    expect(view).toEqual({});
    expect(vi.getTimerCount()).toBe(0);
  });
});
