import { describe, expect, test } from "vitest";
import { drawButtonTitle, OWN_DRAWING_UNAVAILABLE } from "./drawTexts";
import { FIRST_WINDOW_SOURCE, FULL_INK_SUPPORT, inkUnavailable, parseInkSupport } from "./support";

describe("what the desktop can show of the ink", () => {
  test.each([
    [{ overlays: true, windows: true }, { overlays: true, windows: true }],
    [{ overlays: true, windows: false }, { overlays: true, windows: false }],
    [{ overlays: false, windows: true }, { overlays: false, windows: false }],
    [null, FULL_INK_SUPPORT],
    ["no", FULL_INK_SUPPORT],
    [{ overlays: 0 }, FULL_INK_SUPPORT],
  ])("host answer %j", (answer, support) => {
    expect(parseInkSupport(answer)).toEqual(support);
  });

  const monitor = 1;
  const window = FIRST_WINDOW_SOURCE;
  test.each([
    ["everything, a window shared", { overlays: true, windows: true }, [monitor, window], false],
    ["monitors only, a monitor shared", { overlays: true, windows: false }, [monitor], false],
    ["monitors only, a window shared", { overlays: true, windows: false }, [monitor, window], true],
    ["monitors only, nothing shared", { overlays: true, windows: false }, [], false],
    ["no overlays, a monitor shared", { overlays: false, windows: false }, [monitor], true],
    ["no overlays, nothing shared", { overlays: false, windows: false }, [], true],
  ])("%s", (_, support, sources, unavailable) => {
    expect(inkUnavailable(support, sources)).toBe(unavailable);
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
