import { describe, expect, test } from "vitest";
import { chipNames, has, names, placeReactionBar, toggle } from "../reactions";
import type { ReactionEntry } from "../records";

const r = (emoji: string, ...ids: string[]): ReactionEntry => ({ emoji, user_ids: ids });

describe("toggle", () => {
  test.each([
    { name: "first reaction makes an entry", list: [], user: "me", emoji: "👍", on: true, want: [r("👍", "me")] },
    { name: "joins an existing entry at the end", list: [r("👍", "a")], user: "me", emoji: "👍", on: true, want: [r("👍", "a", "me")] },
    { name: "new emoji goes last", list: [r("👍", "a")], user: "me", emoji: "🔥", on: true, want: [r("👍", "a"), r("🔥", "me")] },
    { name: "removing the last user drops the entry", list: [r("👍", "me"), r("🔥", "a")], user: "me", emoji: "👍", on: false, want: [r("🔥", "a")] },
    { name: "removing keeps the others in order", list: [r("👍", "a", "me", "b")], user: "me", emoji: "👍", on: false, want: [r("👍", "a", "b")] },
  ])("$name", ({ list, user, emoji, on, want }) => {
    const before = structuredClone(list);
    expect(toggle(list, user, emoji, on)).toEqual(want);
    expect(list).toEqual(before);
  });

  test.each([
    { name: "on when already there (an echo)", list: [r("👍", "me")], on: true },
    { name: "off when the entry is missing", list: [r("🔥", "me")], on: false },
    { name: "off when the user is not in it", list: [r("👍", "a")], on: false },
  ])("no change returns the same list: $name", ({ list, on }) => {
    expect(toggle(list, "me", "👍", on)).toBe(list);
  });

  test("has needs a user id", () => {
    expect(has([r("👍", "me")], "me", "👍")).toBe(true);
    expect(has([r("👍", "me")], null, "👍")).toBe(false);
    expect(has([r("👍", "me")], "me", "🔥")).toBe(false);
  });
});

describe("tooltip names", () => {
  const people: Record<string, string> = { a: "Анна", o: "Олег", i: "Игорь" };
  const nameOf = (id: string) => people[id] ?? "Неизвестный";
  test.each([
    { ids: ["me"], want: "Вы" },
    { ids: ["a"], want: "Анна" },
    { ids: ["a", "me"], want: "Вы и Анна" },
    { ids: ["a", "o"], want: "Анна, Олег" },
    { ids: ["a", "me", "o"], want: "Вы, Анна и Олег" },
    { ids: ["a", "o", "i"], want: "Анна, Олег и Игорь" },
    { ids: ["x"], want: "Неизвестный" },
  ])("$ids → $want", ({ ids, want }) => {
    expect(names(chipNames(r("👍", ...ids), "me", nameOf))).toBe(want);
  });
});

describe("quick-reaction bar placement", () => {
  const list = { top: 100, bottom: 700, left: 300, right: 1000 };
  test.each([
    { name: "above a button well inside the list", button: { top: 400, bottom: 428, left: 900, right: 928 }, want: { left: 716, top: 352 } },
    { name: "below a button near the list top", button: { top: 120, bottom: 148, left: 900, right: 928 }, want: { left: 716, top: 154 } },
    { name: "kept 4 px inside the left side", button: { top: 400, bottom: 428, left: 310, right: 338 }, want: { left: 304, top: 352 } },
    { name: "kept above the bottom", button: { top: 120, bottom: 690, left: 900, right: 928 }, want: { left: 716, top: 654 } },
    { name: "kept 4 px inside the right side", button: { top: 400, bottom: 428, left: 990, right: 1010 }, want: { left: 784, top: 352 } },
  ])("$name", ({ button, want }) => {
    expect(placeReactionBar(button, list)).toEqual(want);
  });
});
