import { describe, expect, test } from "vitest";
import { admitFiles, captionOf, cutForCaption, pastedImages, splitLongText } from "../composerRules";

const f = (name: string, type: string) => new File(["x"], name, { type });

describe("admitting files", () => {
  const seven = Array.from({ length: 7 }, (_, i) => f(`${i}.png`, "image/png"));
  test.each([
    { name: "seven onto an empty composer take five", files: seven, state: { recording: false, queued: 0 }, take: 5, tooMany: true },
    { name: "two onto four take one", files: seven.slice(0, 2), state: { recording: false, queued: 4 }, take: 1, tooMany: true },
    { name: "three onto none take three", files: seven.slice(0, 3), state: { recording: false, queued: 0 }, take: 3, tooMany: false },
  ])("$name", ({ files, state, take, tooMany }) => {
    const r = admitFiles(files, state);
    expect("take" in r && r.take.length).toBe(take);
    expect("take" in r && r.tooMany).toBe(tooMany);
  });

  test.each([
    { state: { recording: true, queued: 0 }, refused: "recording" },
    { state: { recording: false, queued: 5 }, refused: "full" },
  ])("refused while $refused", ({ state, refused }) => {
    expect(admitFiles(seven, state)).toEqual({ refused });
  });

  test("a PDF is refused at once, a file of unknown type goes on to be examined", () => {
    const r = admitFiles([f("a.pdf", "application/pdf"), f("b", ""), f("c.png", "image/png")], { recording: false, queued: 0 });
    expect("take" in r && r.take.map((x) => x.name)).toEqual(["b", "c.png"]);
    expect("take" in r && r.notPictures.map((x) => x.name)).toEqual(["a.pdf"]);
  });
});

test.each([
  { text: "  подпись  ", want: "подпись" },
  { text: "😀".repeat(600), want: "😀".repeat(500) },
])("caption of $text", ({ text, want }) => {
  expect(captionOf(text)).toBe(want);
});

test("a long text is cut when pictures are queued", () => {
  expect(cutForCaption("я".repeat(501))).toBe("я".repeat(500));
  expect(cutForCaption("я".repeat(500))).toBeNull();
});

test("paste prefers image items, then image files, else nothing", () => {
  const png = f("", "image/png");
  const item = (kind: string, type: string, file: File | null) => ({ kind, type, getAsFile: () => file });
  expect(pastedImages([item("string", "text/plain", null), item("file", "image/png", png)], [])).toEqual([png]);
  expect(pastedImages([item("string", "text/plain", null)], [png, f("a.txt", "text/plain")])).toEqual([png]);
  expect(pastedImages([item("string", "text/plain", null)], [])).toEqual([]);
});

describe("a text longer than one message", () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `слово${i}`).join(" ");
  test.each([
    ["short text stays whole", "привет", 10, ["привет"]],
    ["cut after the last space within the limit", "раз два три четыре", 10, ["раз два", "три четыре"]],
    ["a paragraph break wins over a space", "абвгд\n\nеж зи", 10, ["абвгд", "еж зи"]],
    ["no break: cut at the limit, emoji kept whole", "😀".repeat(25), 10, ["😀".repeat(10), "😀".repeat(10), "😀".repeat(5)]],
  ] as const)("%s", (_what, text, max, parts) => {
    expect(splitLongText(text, max)).toEqual(parts);
  });

  test("every part fits and nothing is lost", () => {
    const text = words(2000);
    const parts = splitLongText(text);
    expect(parts.length).toBeGreaterThan(1);
    for (const p of parts) expect(Array.from(p).length).toBeLessThanOrEqual(4000);
    expect(parts.join(" ")).toBe(text);
  });
});
