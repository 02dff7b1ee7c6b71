import { describe, expect, test } from "vitest";
import { deviceOptions, microphonesUnlabelled, type DeviceInfo, type DeviceKind } from "./deviceOptions";

const d = (kind: string, deviceId: string, label = ""): DeviceInfo => ({ kind, deviceId, label });
const SYSTEM: DeviceInfo[] = [
  d("audioinput", "default", "По умолчанию — USB"),
  d("audioinput", "communications", "Связь"),
  d("audioinput", "usb", "USB Mic"),
  d("audioinput", "a2", ""),
  d("audiooutput", "default"),
  d("audiooutput", "o1"),
  d("audiooutput", "o2", "Наушники"),
  d("videoinput", "c1"),
];

describe("device options", () => {
  test.each<[DeviceKind, string[]]>([
    ["audioinput", ["default=По умолчанию", "usb=USB Mic", "a2=Микрофон 2"]],
    ["audiooutput", ["default=По умолчанию", "o1=Устройство 1", "o2=Наушники"]],
    ["videoinput", ["default=По умолчанию", "c1=Камера 1"]],
  ])("%s", (kind, expected) => {
    expect(deviceOptions(SYSTEM, kind).map((o) => `${o.value}=${o.label}`)).toEqual(expected);
  });

  test.each([
    [[d("audioinput", "x", "Mic")], false],
    [[d("audioinput", "x", "Mic"), d("audioinput", "y", " ")], true],
    [[d("videoinput", "c", "")], false],
  ])("unlabelled microphones in %j → %s", (devices, unlabelled) => {
    expect(microphonesUnlabelled(devices)).toBe(unlabelled);
  });
});

import { captureProtectionHint, platformOf } from "./captureProtectionHint";

describe("capture protection hint", () => {
  test.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit", "Зрители не видят окно, скриншоты видят"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit", "Окно на месте, зрители его не видят"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit QtWebEngine/6.4.2", "Зрители не видят окно, скриншоты других программ видят"],
  ])("%s", (ua, hint) => {
    expect(captureProtectionHint(platformOf(ua))).toBe(hint);
  });

  test("the host's word wins over the user agent, which says X11 under Wayland too", () => {
    const ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit QtWebEngine/6.4.2";
    expect(captureProtectionHint(platformOf(ua, "wayland"))).toBe("Недоступно в сеансе Wayland: демонстрация рабочего стола показывает все окна");
    expect(captureProtectionHint(platformOf(ua, "x11"))).toBe("Зрители не видят окно, скриншоты других программ видят");
  });
});
