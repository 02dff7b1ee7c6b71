import { describe, expect, test } from "vitest";
import { changeKindsOf, onSettingsChange, type SettingsChangeKind } from "./settingsChanges";
import { applySettings, settingsStore } from "./settingsStore.svelte";
import type { Settings } from "./settings";

describe("kinds of settings change", () => {
  test.each<[Partial<Settings>, SettingsChangeKind[]]>([
    [{ inputDeviceId: "usb" }, ["restart"]],
    [{ noiseMode: "off" }, ["restart"]],
    [{ echoCancellation: false }, ["restart"]],
    [{ autoGain: false }, ["restart"]],
    [{ inputVolume: 1.5 }, ["live"]],
    [{ inputMode: "ptt" }, ["live"]],
    [{ pttKey: "F8" }, ["live"]],
    [{ pttReleaseDelayMs: 300 }, ["live"]],
    [{ autoSensitivity: false }, ["live"]],
    [{ vadThresholdDb: -40 }, ["live"]],
    [{ outputDeviceId: "hdmi" }, ["output"]],
    [{ outputVolume: 0.5 }, ["volumes"]],
    [{ voiceSounds: false }, []],
    [{ notifications: false, networkMode: "relay" }, []],
    [{ noiseMode: "off", autoGain: false, inputVolume: 1 }, ["restart", "live"]],
  ])("%j → %j", (patch, kinds) => {
    expect(changeKindsOf(patch)).toEqual(kinds);
  });

  test("a control's write stores the field before the parts concerned hear of it", () => {
    const heard: string[] = [];
    const stop = onSettingsChange((kind) => heard.push(`${kind}:${settingsStore.data.noiseMode}`));
    applySettings({ noiseMode: "standard" });
    stop();
    applySettings({ noiseMode: "enhanced" });
    expect(heard).toEqual(["restart:standard"]);
  });
});
