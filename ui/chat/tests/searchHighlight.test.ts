import { expect, test } from "vitest";
import { highlightSegments, snippet } from "../searchHighlight";

const marked = (text: string, terms: string[]) =>
  highlightSegments(text, terms)
    .map((s) => (s.mark ? `[${s.text}]` : s.text))
    .join("");

test.each([
  ["Завтра демонстрация экрана", ["демонстрац"], "Завтра [демонстрация] экрана"],
  ["Ёлка и ЕЛКИ", ["елк"], "[Ёлка] и [ЕЛКИ]"],
  ["We shared screens", ["share", "screen"], "We [shared] [screens]"],
  ["предемонстрация", ["демонстрац"], "предемонстрация"],
  ["нет совпадений", [], "нет совпадений"],
])("%s", (text, terms, want) => {
  expect(marked(text, terms)).toBe(want);
});

test("a long text is cut around its first marked word", () => {
  const text = `${"а ".repeat(200)}демонстрация${" б".repeat(200)}`;
  const parts = snippet(highlightSegments(text, ["демонстрац"]), 20);
  const shown = parts.map((s) => (s.mark ? `[${s.text}]` : s.text)).join("");
  expect(shown.startsWith("…")).toBe(true);
  expect(shown.endsWith("…")).toBe(true);
  expect(shown).toContain("[демонстрация]");
  expect(shown.length).toBeLessThan(50);
});
