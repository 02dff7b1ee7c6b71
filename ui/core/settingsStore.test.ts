import { beforeEach, describe, expect, test, vi } from "vitest";
import { MemoryStorage } from "./testing/memoryStorage";

let storage: MemoryStorage;

async function freshStore(stored?: unknown) {
  storage = new MemoryStorage();
  if (stored !== undefined) storage.items.set("kelvra.settings.v1", JSON.stringify(stored));
  vi.stubGlobal("localStorage", storage);
  vi.resetModules();
  return (await import("./settingsStore.svelte")).settingsStore;
}

beforeEach(() => vi.unstubAllGlobals());

describe("settingsStore", () => {
  test("every change writes the whole record back", async () => {
    const s = await freshStore({ inputMode: "ptt", unknownField: true });
    s.update({ noiseMode: "off" });
    const saved = JSON.parse(storage.getItem("kelvra.settings.v1") as string);
    expect(saved.noiseMode).toBe("off");
    expect(saved.inputMode).toBe("ptt");
    expect(saved.unknownField).toBe(true);
    expect(saved.networkMode).toBe("auto");
  });

  test("a failing write is ignored and the value stays in force", async () => {
    const s = await freshStore();
    storage.failWrites = true;
    expect(() => s.update({ voiceSounds: false })).not.toThrow();
    expect(s.data.voiceSounds).toBe(false);
  });

  test("user volumes and mutes read through their bounds", async () => {
    const s = await freshStore({ userVolumes: { big: 5, text: "abc" }, userMuted: { a: true, b: "true", c: 1 } });
    expect([s.userVolume("big"), s.userVolume("text"), s.userVolume("missing")]).toEqual([2, 1, 1]);
    expect([s.userMuted("a"), s.userMuted("b"), s.userMuted("c"), s.userMuted("x")]).toEqual([true, false, false, false]);
    s.setUserVolume("big", 7);
    expect(JSON.parse(storage.getItem("kelvra.settings.v1") as string).userVolumes.big).toBe(2);
  });

  test.each([
    ["own entry wins", { "p:screen-audio:2": 0.3, "p:screen": 0.8 }, "screen-audio:2", 0.3],
    ["another track's entry is not used", { "p:screen-audio:2": 0.3 }, "screen-audio:1", 1],
    ["the person's :screen entry covers tracks without their own", { "p:screen": 0.8 }, "screen-audio:1", 0.8],
    ["no entry plays at 1", {}, "screen-audio:5", 1],
    ["a non-numbered track uses :screen", { "p:screen": 0.4 }, "something", 0.4],
  ])("stream volume: %s", async (_n, volumes, track, want) => {
    const s = await freshStore({ streamVolumes: volumes });
    expect(s.streamVolumeFor("p", track)).toBe(want);
  });

  test.each([
    ["blank name removes the entry", "   ", undefined],
    ["a 60-character name keeps its first 40", "n".repeat(60), "n".repeat(40)],
    ["surrounding blanks are trimmed", "  Рабочий  ", "Рабочий"],
  ])("screen names: %s", async (_n, name, want) => {
    const s = await freshStore({ screenNames: { k: "old" } });
    s.setScreenName("k", name);
    expect(s.screenName("k")).toBe(want);
    expect(JSON.parse(storage.getItem("kelvra.settings.v1") as string).screenNames.k).toBe(want);
  });

  test("strip state and recent emoji survive a reload through storage", async () => {
    await freshStore();
    const mod = await import("./settingsStore.svelte");
    expect(mod.readStripCollapsed()).toBe(false);
    mod.writeStripCollapsed(true);
    expect(storage.getItem("kelvra.call.stripCollapsed")).toBe("1");
    expect(mod.readStripCollapsed()).toBe(true);
    mod.recordRecentEmoji("a");
    mod.recordRecentEmoji("b");
    expect(mod.recordRecentEmoji("a")).toEqual(["a", "b"]);
    expect(mod.readRecentEmoji()).toEqual(["a", "b"]);
    expect(mod.recentEmoji.list).toEqual(["a", "b"]);
  });
});
