import { describe, expect, test } from "vitest";
import { codePoints, EMOJI_GROUPS, group, insertEmoji, placePicker } from "../emoji";

describe("inserting an emoji", () => {
  const x3999 = "x".repeat(3999);
  test.each([
    { name: "into empty text", text: "", s: 0, e: 0, limit: 4000, want: { text: "😀", caret: 2 } },
    { name: "replaces the selection", text: "abcd", s: 1, e: 3, limit: 4000, want: { text: "a😀d", caret: 3 } },
    { name: "start inside a pair moves back", text: "a👍b", s: 2, e: 2, limit: 4000, want: { text: "a😀b", caret: 3 } },
    { name: "end inside a pair moves forward", text: "a👍b", s: 0, e: 2, limit: 4000, want: { text: "😀b", caret: 2 } },
    { name: "to the limit exactly", text: x3999, s: 3999, e: 3999, limit: 4000, want: { text: x3999 + "😀", caret: 4001 } },
    { name: "a full text with a selection makes room", text: "x".repeat(4000), s: 0, e: 1, limit: 4000, want: { text: "😀" + x3999, caret: 2 } },
    { name: "an emoji counts as one code point", text: "👍".repeat(499), s: 998, e: 998, limit: 500, want: { text: "👍".repeat(499) + "😀", caret: 1000 } },
  ])("$name", ({ text, s, e, limit, want }) => {
    expect(insertEmoji(text, s, e, "😀", limit)).toEqual(want);
  });

  test.each([
    { name: "a 4000-character text", text: "x".repeat(4000), limit: 4000 },
    { name: "a 500-character caption", text: "я".repeat(500), limit: 500 },
  ])("nothing happens at $name", ({ text, limit }) => {
    expect(insertEmoji(text, text.length, text.length, "😀", limit)).toBeNull();
  });

  test("multi-code-point emoji count by code point", () => {
    expect(codePoints("❤️")).toBe(2);
    expect(insertEmoji("x".repeat(3999), 3999, 3999, "❤️", 4000)).toBeNull();
  });
});

test("the six groups in order", () => {
  expect(EMOJI_GROUPS.map((g) => g.id)).toEqual(["faces", "hands", "hearts", "nature", "food", "misc"]);
  expect(EMOJI_GROUPS[0].emoji.slice(0, 3)).toEqual(["😀", "😃", "😄"]);
});

test("a group lists an emoji given twice once, in first-seen order", () => {
  expect(group("x", "X", " 😀 👍  😀 ❤️ 👍").emoji).toEqual(["😀", "👍", "❤️"]);
});

test.each([
  { name: "above the button", button: { top: 700, bottom: 736, right: 1200 }, want: { left: 872, top: 392 } },
  { name: "below when there is no room above", button: { top: 100, bottom: 136, right: 1200 }, want: { left: 872, top: 144 } },
  { name: "kept inside the right edge", button: { top: 700, bottom: 736, right: 1290 }, want: { left: 944, top: 392 } },
])("picker placement: $name", ({ button, want }) => {
  expect(placePicker(button, { width: 1280, height: 800 })).toEqual(want);
});
