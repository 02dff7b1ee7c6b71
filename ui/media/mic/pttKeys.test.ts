import { describe, expect, test } from "vitest";
import { shortcutDisplay, shortcutFromEvent } from "../../core/settings";
import { parsePttKey, pttKeyCode } from "./pttKeys";
import { registerInWindow } from "./pushToTalk";

describe("push-to-talk key texts", () => {
  test.each([
    { text: "F9", modifiers: [], code: "F9", shown: "F9" },
    { text: "Control+Alt+KeyA", modifiers: ["Control", "Alt"], code: "KeyA", shown: "Ctrl+Alt+A" },
    { text: "Digit1", modifiers: [], code: "Digit1", shown: "1" },
    { text: "Backquote", modifiers: [], code: "Backquote", shown: "`" },
    { text: "Shift+Numpad1", modifiers: ["Shift"], code: "Numpad1", shown: "Shift+Num 1" },
    { text: "Super+Space", modifiers: ["Super"], code: "Space", shown: "Win+Space" },
    { text: "Control+Alt+Shift+Super+F12", modifiers: ["Control", "Alt", "Shift", "Super"], code: "F12", shown: "Ctrl+Alt+Shift+Win+F12" },
  ])("$text has modifiers $modifiers, code $code and shows as $shown", ({ text, modifiers, code, shown }) => {
    expect(parsePttKey(text)).toEqual({ modifiers, code });
    expect(pttKeyCode(text)).toBe(code);
    expect(shortcutDisplay(text)).toBe(shown);
  });

  test.each(["", "Shift", "Control+ShiftLeft", "Alt+Control+KeyA", "Control+Control+KeyA", "Hyper+KeyA", "Control+", "keya", "MetaLeft"])(
    "%j is not a push-to-talk key",
    (text) => {
      expect(() => parsePttKey(text)).toThrow(/Клавиша|модификатор|Модификаторы/);
    },
  );

  test.each([
    { code: "ShiftLeft", shiftKey: true, text: null },
    { code: "ControlRight", ctrlKey: true, text: null },
    { code: "KeyV", ctrlKey: true, text: "Control+KeyV" },
    { code: "F9", text: "F9" },
    { code: "KeyQ", altKey: true, metaKey: true, text: "Alt+Super+KeyQ" },
  ])("a press of $code gives $text", ({ code, text, ...mods }) => {
    const event = { code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods };
    expect(shortcutFromEvent(event)).toBe(text);
  });
});

describe("push-to-talk in a plain browser", () => {
  function key(type: string, code: string, mods: { ctrlKey?: boolean; altKey?: boolean } = {}): Event {
    return Object.assign(new Event(type), { code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  }

  test("key-down with the same key text is down, key-up of its code is up, release removes both", () => {
    const target = new EventTarget();
    const seen: boolean[] = [];
    const release = registerInWindow("Control+KeyA", (down) => seen.push(down), target);
    target.dispatchEvent(key("keydown", "KeyA")); // without Control: not the shortcut
    target.dispatchEvent(key("keydown", "KeyA", { ctrlKey: true }));
    target.dispatchEvent(key("keyup", "ControlLeft"));
    target.dispatchEvent(key("keyup", "KeyA")); // Control already up: still the release
    release();
    target.dispatchEvent(key("keydown", "KeyA", { ctrlKey: true }));
    target.dispatchEvent(key("keyup", "KeyA"));
    expect(seen).toEqual([true, false]);
  });
});
