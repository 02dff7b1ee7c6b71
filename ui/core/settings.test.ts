import { describe, expect, test } from "vitest";
import {
  defaultSettings,
  loadSettingsText,
  clampVolume,
  drawColorIndexOf,
  streamVolumeKey,
  fnv1a32,
  monitorSourceKey,
  windowSourceKey,
  shortcutFromEvent,
  shortcutDisplay,
  parseRecentEmoji,
  withRecentEmoji,
  screenPreset,
} from "./settings";

describe("loading the stored record", () => {
  test.each([
    ["missing key", null],
    ["invalid JSON", "{not json"],
    ["a JSON array", "[1,2]"],
    ["JSON null", "null"],
    ["a JSON number", "42"],
  ])("%s gives exactly the defaults", (_name, text) => {
    expect(loadSettingsText(text)).toEqual(defaultSettings());
  });

  test("an older record without networkMode keeps its fields and takes the new default", () => {
    const old = { inputMode: "ptt", pttKey: "Control+KeyV", userVolumes: { u1: 0.5 }, legacyField: 7 };
    const s = loadSettingsText(JSON.stringify(old));
    expect(s.networkMode).toBe("auto");
    expect(s.inputMode).toBe("ptt");
    expect(s.pttKey).toBe("Control+KeyV");
    expect(s.userVolumes).toEqual({ u1: 0.5 });
    expect((s as unknown as Record<string, unknown>).legacyField).toBe(7);
    expect(s.noiseMode).toBe("enhanced");
  });

  test("maps are replaced whole and out-of-range values are kept for the readers to bound", () => {
    const s = loadSettingsText(JSON.stringify({ userVolumes: { a: 5, b: "abc" }, inputVolume: 9, drawColorIndex: 12 }));
    expect(s.userVolumes).toEqual({ a: 5, b: "abc" });
    expect(s.inputVolume).toBe(9);
    expect(clampVolume(s.userVolumes.a)).toBe(2);
    expect(clampVolume(s.userVolumes.b)).toBe(1);
    expect(drawColorIndexOf(s.drawColorIndex)).toBeNull();
  });

  test("defaults are fresh objects, so one record's maps never leak into another", () => {
    const a = defaultSettings();
    a.userVolumes.x = 2;
    expect(defaultSettings().userVolumes).toEqual({});
  });
});

describe("value bounds", () => {
  test.each([
    [5, 2], [-1, 0], [0.35, 0.35], ["abc", 1], [Number.NaN, 1], [Number.POSITIVE_INFINITY, 1], [undefined, 1], [null, 1],
  ])("volume %s plays at %s", (v, want) => {
    expect(clampVolume(v)).toBe(want);
  });

  test.each([
    [0, 0], [7, 7], [8, null], [-1, null], [2.5, null], ["3", null], [null, null],
  ])("ink colour index %s → %s", (v, want) => {
    expect(drawColorIndexOf(v)).toBe(want);
  });

  test("an unknown screen profile falls back to 1080p30", () => {
    expect(screenPreset("4k").key).toBe("1080p30");
    expect(screenPreset("1440p30").jpegQuality).toBe(90);
  });
});

describe("key formats", () => {
  test.each([
    ["alice", "screen-audio:2", "alice:screen-audio:2"],
    ["alice", "screen-audio:12", "alice:screen-audio:12"],
    ["alice", "screen-audio:", "alice:screen"],
    ["alice", "screen-audio:2a", "alice:screen"],
    ["alice", "screen:2", "alice:screen"],
    ["alice", "microphone", "alice:screen"],
  ])("stream volume key of %s / %s is %s", (id, track, want) => {
    expect(streamVolumeKey(id, track)).toBe(want);
  });

  test.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    ["я", 0xca05b43e], // one UTF-16 unit above 0xff
    ["😀", 0xcb31c4b8], // a surrogate pair hashes as two units
  ])("FNV-1a of %j", (text, want) => {
    expect(fnv1a32(text)).toBe(want);
  });

  test.each([
    ["DISPLAY1", 1920, 1080, 1, "DISPLAY1#1920x1080"],
    ["  HDMI-1 ", 2560, 1440, 2, "HDMI-1#2560x1440"],
    ["   ", 1280, 1024, 3, "id:3"],
  ])("monitor %j %dx%d id %d → %s", (name, w, h, id, want) => {
    expect(monitorSourceKey(name, w, h, id)).toBe(want);
  });

  test.each([
    // hash written without leading zeros (0x02c4dd66)
    ["  Firefox ", " Title ", "win:Firefox#2c4dd66"],
    ["x", "", "win:x#e762cdf7"],
  ])("window %j / %j → %s", (app, title, want) => {
    expect(windowSourceKey(app, title)).toBe(want);
  });

  test("window keys cut the application to 80 and the title to 200 characters before hashing", () => {
    const key = windowSourceKey("A".repeat(100), "t".repeat(300));
    expect(key).toBe(`win:${"A".repeat(80)}#c441eecd`);
  });
});

describe("push-to-talk shortcut", () => {
  const ev = (code: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }> = {}) => ({
    code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
  });

  test.each([
    [ev("KeyV", { ctrlKey: true }), "Control+KeyV"],
    [ev("F9"), "F9"],
    [ev("Numpad1", { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), "Control+Alt+Shift+Super+Numpad1"],
    [ev("ControlLeft", { ctrlKey: true }), null],
    [ev("ShiftRight", { shiftKey: true }), null],
    [ev("MetaLeft", { metaKey: true }), null],
    [ev(""), null],
  ])("press %j records %j", (e, want) => {
    expect(shortcutFromEvent(e)).toBe(want);
  });

  test.each([
    ["Control+KeyV", "Ctrl+V"],
    ["Digit1", "1"],
    ["F9", "F9"],
    ["Super+Backquote", "Win+`"],
    ["Alt+Numpad1", "Alt+Num 1"],
    ["Shift+NumpadEnter", "Shift+Num Enter"],
    ["Control+Alt+Shift+Super+KeyZ", "Ctrl+Alt+Shift+Win+Z"],
    ["KeyboardLayout", "KeyboardLayout"],
  ])("%s is shown as %s", (text, want) => {
    expect(shortcutDisplay(text)).toBe(want);
  });
});

describe("recent emoji", () => {
  const seventeen = Array.from({ length: 17 }, (_, i) => String.fromCodePoint(0x1f600 + i));

  test.each([
    [null, []],
    ["nonsense", []],
    ['{"a":1}', []],
    ['["😀", "", 3, null, "👍"]', ["😀", "👍"]],
    [JSON.stringify(seventeen), seventeen.slice(0, 16)],
  ])("stored %j reads as %j", (text, want) => {
    expect(parseRecentEmoji(text)).toEqual(want);
  });

  test.each([
    ["a new emoji goes first", ["a", "b"], "c", ["c", "a", "b"]],
    ["a known emoji moves to the front once", ["a", "b", "c"], "c", ["c", "a", "b"]],
    ["the 17th distinct emoji drops the oldest", seventeen.slice(0, 16), "x", ["x", ...seventeen.slice(0, 15)]],
  ])("%s", (_name, list, emoji, want) => {
    expect(withRecentEmoji(list, emoji)).toEqual(want);
  });
});
