import { expect, test } from "vitest";
import { Drafts } from "../drafts";

test.each([
  { name: "the same user gets each channel's text back once", keep: [["u1", "c1", "привет"], ["u1", "c2", "второй"]], take: [["u1", "c2"], ["u1", "c1"], ["u1", "c1"]], want: ["второй", "привет", ""] },
  { name: "another user gets nothing, and the text is gone", keep: [["u1", "c1", "секрет"]], take: [["u2", "c1"], ["u1", "c1"]], want: ["", ""] },
  { name: "blank text is not kept", keep: [["u1", "c1", "  \n"]], take: [["u1", "c1"]], want: [""] },
  { name: "a new owner replaces the old one's texts", keep: [["u1", "c1", "a"], ["u2", "c2", "b"]], take: [["u2", "c2"], ["u1", "c1"]], want: ["b", ""] },
  { name: "nobody signed in gets nothing", keep: [["u1", "c1", "a"]], take: [[null, "c1"], ["u1", "c1"]], want: ["", "a"] },
])("$name", ({ keep, take, want }) => {
  const d = new Drafts();
  for (const [u, c, t] of keep) d.keep(u as string, c as string, t as string);
  expect(take.map(([u, c]) => d.take(u, c as string))).toEqual(want);
});
