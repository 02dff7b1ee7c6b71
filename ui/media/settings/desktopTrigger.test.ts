import { describe, expect, test } from "vitest";
import { desktopTriggerText } from "./desktopTrigger.svelte";

describe("the desktop's trigger of the push-to-talk key", () => {
  test.each([
    ["the desktop's choice for the key", "Control+KeyB", { shortcut: "Control+KeyB", trigger: "CTRL+F12" }, "Рабочий стол назначил рации клавишу CTRL+F12"],
    ["nothing told (X11)", "Control+KeyB", { shortcut: "Control+KeyB", trigger: null }, null],
    ["told of another key (the one before a change)", "F9", { shortcut: "Control+KeyB", trigger: "CTRL+F12" }, null],
    ["nothing yet", "F9", { shortcut: "", trigger: null }, null],
  ])("%s", (_n, key, known, text) => {
    expect(desktopTriggerText(key, known)).toBe(text);
  });
});
