import { describe, expect, test } from "vitest";
import { drawButtonTitle, OWN_DRAWING_UNAVAILABLE } from "./drawTexts";
import { FIRST_WINDOW_SOURCE, FULL_INK_SUPPORT, inkInPicture, inkUnavailable, layerStrokes, parseInkSupport, type InkSupport } from "./support";

const all: InkSupport = { overlays: true, windows: true, inPicture: false };
const monitorsOnly: InkSupport = { overlays: true, windows: false, inPicture: true };
const none: InkSupport = { overlays: false, windows: false, inPicture: false };
const monitor = 1;
const window = FIRST_WINDOW_SOURCE;

describe("what the desktop can show of the ink", () => {
  test.each([
    [{ overlays: true, windows: true, inPicture: false }, all],
    [{ overlays: true, windows: false, inPicture: true }, monitorsOnly],
    [{ overlays: false, windows: true, inPicture: true }, none],
    [null, FULL_INK_SUPPORT],
    ["no", FULL_INK_SUPPORT],
    [{ overlays: 0, inPicture: 1 }, FULL_INK_SUPPORT],
  ])("host answer %j", (answer, support) => {
    expect(parseInkSupport(answer)).toEqual(support);
  });

  test.each([
    ["everything, a window shared", all, [monitor, window], false, false],
    ["monitors only, a monitor shared", monitorsOnly, [monitor], false, true],
    ["monitors only, a window shared", monitorsOnly, [window], true, false],
    ["monitors only, both shared", monitorsOnly, [monitor, window], true, true],
    ["monitors only, nothing shared", monitorsOnly, [], false, false],
    ["no overlays, a monitor shared", none, [monitor], true, false],
    ["no overlays, nothing shared", none, [], true, false],
  ])("%s", (_, support, sources, unavailable, inPicture) => {
    expect(inkUnavailable(support, sources)).toBe(unavailable);
    expect(inkInPicture(support, sources)).toBe(inPicture);
  });

  const unplaced = new Set([window + 1]);
  test.each([
    ["a window whose place is known", [monitor, window], false],
    ["a window whose place is not", [window + 1], true],
    ["a monitor beside it", [monitor, window + 1], true],
  ])("everything offered, %s shared", (_, sources, unavailable) => {
    expect(inkUnavailable(all, sources, unplaced)).toBe(unavailable);
  });

  const strokes = [{ identity: "me" }, { identity: "bob" }, { identity: "me" }];
  test.each([
    [false, strokes],
    [true, [{ identity: "me" }, { identity: "me" }]],
  ])("over a picture carrying the ink (%s) the layer draws", (carries, drawn) => {
    expect(layerStrokes(strokes, carries, "me")).toEqual(drawn);
  });
});

describe("the drawing button where the sharer's desktop cannot show ink", () => {
  const base = { forbidden: true, unavailable: true, armed: false, sharerName: "Оля" };
  test.each([
    [{ ...base, own: true }, OWN_DRAWING_UNAVAILABLE],
    [{ ...base, own: false }, "Оля: рисование на его экране недоступно — его рабочий стол не умеет показывать рисунок поверх окон"],
    [{ ...base, own: false, sharerName: "" }, "Участник: рисование на его экране недоступно — его рабочий стол не умеет показывать рисунок поверх окон"],
    [{ ...base, own: true, unavailable: false }, "Разрешить рисование"],
    [{ ...base, own: false, unavailable: false }, "Оля запретил рисовать на его экране"],
  ])("title %#", (o, title) => {
    expect(drawButtonTitle(o)).toBe(title);
  });
});
