import { beforeEach, describe, expect, test, vi } from "vitest";
import { CUES, cueSchedule } from "./cues";
import { MemoryStorage } from "./testing/memoryStorage";

describe("cue schedule", () => {
  test.each([
    ["message", 1.0, [[740, 1.0, 1.06, 1.08], [988, 1.06, 1.14, 1.16]]],
    ["self-leave", 0, [[784, 0, 0.07, 0.09], [659, 0.07, 0.14, 0.16], [440, 0.14, 0.26, 0.28]]],
    ["mute", 2, [[392, 2, 2.09, 2.11]]],
  ] as const)("%s from t=%d: tones back to back, each stopping 20 ms after its end", (name, t, want) => {
    const got = cueSchedule(CUES[name], t).map((s) => [s.frequency, s.start, s.end, s.stop]);
    expect(got.length).toBe(want.length);
    got.forEach((row, i) => row.forEach((v, j) => expect(v).toBeCloseTo(want[i]![j]!, 9)));
    cueSchedule(CUES[name], t).forEach((s) => expect(s.peakAt).toBeCloseTo(s.start + 0.01, 9));
  });

  test("the muted-talk warning is quieter than every other cue", () => {
    expect(CUES["muted-talk"].peak).toBe(0.05);
    expect(Object.entries(CUES).filter(([n]) => n !== "muted-talk").every(([, c]) => c.peak === 0.12)).toBe(true);
  });
});

describe("desktop notifications", () => {
  async function load(stored: object = {}) {
    const storage = new MemoryStorage();
    storage.setItem("kelvra.settings.v1", JSON.stringify(stored));
    vi.stubGlobal("localStorage", storage);
    vi.resetModules();
    return import("./notify");
  }
  const backend = (granted: boolean, answer: string) => ({
    isGranted: vi.fn(async () => granted),
    request: vi.fn(async () => answer),
    show: vi.fn(async (_title: string, _body: string) => {}),
  });

  beforeEach(() => vi.unstubAllGlobals());

  test.each([
    ["already granted: shown without asking", true, "denied", 0, 1],
    ["granted on request", false, "granted", 1, 1],
    ["refused on request", false, "denied", 1, 0],
    ["request dismissed", false, "default", 1, 0],
  ])("%s", async (_n, granted, answer, requests, shows) => {
    const m = await load();
    const b = backend(granted, answer);
    await m.notify("alice · общий", "привет", b);
    await m.notify("alice · общий", "ещё", b);
    expect(b.request).toHaveBeenCalledTimes(requests); // asked at most once per page
    expect(b.show).toHaveBeenCalledTimes(shows * 2);
  });

  test("where a refusal can end (no service yet), notifications work once the service appears", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    try {
      const m = await load();
      let service = false;
      const b = { ...backend(false, "denied"), isGranted: vi.fn(async () => service), recheckMs: m.SERVICE_RECHECK_MS };
      await m.notify("t", "нет службы", b);
      service = true;
      vi.advanceTimersByTime(m.SERVICE_RECHECK_MS - 1);
      await m.notify("t", "ещё рано", b);
      expect(b.show).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      await m.notify("t", "служба есть", b);
      await m.notify("t", "и дальше", b);
      expect(b.show.mock.calls.map((c) => c[1])).toEqual(["служба есть", "и дальше"]);
      expect(b.isGranted).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  test("with notifications off nothing is asked or shown", async () => {
    const m = await load({ notifications: false });
    const b = backend(true, "granted");
    await m.notify("t", "b", b);
    expect(b.isGranted).not.toHaveBeenCalled();
    expect(b.show).not.toHaveBeenCalled();
  });

  test("the body is cut to its first 200 characters and failures are swallowed", async () => {
    const m = await load();
    const b = backend(true, "granted");
    await m.notify("t", "я".repeat(250), b);
    expect(b.show.mock.calls[0]![1]).toBe("я".repeat(200));
    b.show.mockRejectedValueOnce(new Error("bus gone"));
    await expect(m.notify("t", "x", b)).resolves.toBeUndefined();
    expect(m.notificationBody("😀".repeat(201))).toBe("😀".repeat(200));
  });
});
