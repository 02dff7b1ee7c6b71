import { afterEach, describe, expect, test, vi } from "vitest";
import { FRAME_WAIT_MS, FramePump } from "./framePump";
import { parseChunkRecord, parseFrameRecord, parseGrab } from "./records";
import {
  audioMode,
  contentHint,
  fnv1a32,
  pickerDefaultName,
  pickerDetail,
  pickerEmptyText,
  pickerIcon,
  pumpIntervalMs,
  renamedLabel,
  shareLabel,
  soundFailureText,
  sourceClosedText,
  sourceKey,
  splitSources,
  systemPickerText,
  windowAppUnknown,
  type CaptureSource,
  type SourceListRow,
} from "./sources";

type Part = readonly ["u32" | "u16" | "f32", number] | readonly ["bytes", readonly number[]];

/** Builds a little-endian byte record from typed parts. */
function record(...parts: Part[]): ArrayBuffer {
  const size = parts.reduce((n, p) => n + (p[0] === "bytes" ? p[1].length : p[0] === "u16" ? 2 : 4), 0);
  const view = new DataView(new ArrayBuffer(size));
  let at = 0;
  for (const p of parts) {
    if (p[0] === "bytes") for (const b of p[1]) view.setUint8(at++, b);
    else if (p[0] === "u32") view.setUint32(at, p[1], true), (at += 4);
    else if (p[0] === "u16") view.setUint16(at, p[1], true), (at += 2);
    else view.setFloat32(at, p[1], true), (at += 4);
  }
  return view.buffer;
}
const header = (seq: number, channels: number, flags: number): Part[] => [["u32", seq], ["u32", 48000], ["u16", channels], ["u16", flags]];

describe("sound chunk records", () => {
  test.each([
    ["too short", record(["bytes", [1, 2, 3]]), null],
    ["sequence only", record(["u32", 7]), { seq: 7, ended: false }],
    ["under the header", record(["u32", 7], ["u32", 48000]), { seq: 7, ended: false }],
    ["end marker", record(...header(9, 2, 1)), { seq: 9, ended: true }],
    ["two floats", record(...header(3, 2, 0), ["f32", 0.5], ["f32", -0.25]), { seq: 3, ended: false, samples: [0.5, -0.25] }],
    ["10-byte payload gives two floats", record(...header(4, 2, 0), ["f32", 0.5], ["f32", -0.25], ["bytes", [1, 2]]), { seq: 4, ended: false, samples: [0.5, -0.25] }],
    ["payload under 4 bytes", record(...header(5, 2, 0), ["bytes", [1, 2, 3]]), { seq: 5, ended: false }],
    ["zero channels: no samples, ended still counts", record(...header(6, 0, 1), ["f32", 1], ["f32", 1]), { seq: 6, ended: true }],
    ["samples with the ended flag", record(...header(8, 2, 1), ["f32", 1], ["f32", 0]), { seq: 8, ended: true, samples: [1, 0] }],
  ] as const)("%s", (_n, answer, expected) => {
    const r = parseChunkRecord(answer);
    expect(r && { ...r, samples: r.samples && [...r.samples] }).toEqual(expected && { samples: undefined, ...expected });
  });

  test("samples land in a fresh aligned buffer; an array of byte values reads the same", () => {
    const bytes = [...new Uint8Array(record(...header(1, 2, 0), ["f32", 0.75], ["f32", 0.125]))];
    const unaligned = new Uint8Array(bytes.length + 1);
    unaligned.set(bytes, 1);
    const fromView = parseChunkRecord(unaligned.subarray(1));
    expect([...fromView!.samples!]).toEqual([0.75, 0.125]);
    expect(fromView!.samples!.byteOffset).toBe(0);
    expect([...parseChunkRecord(bytes)!.samples!]).toEqual([0.75, 0.125]);
  });
});

describe("frame records", () => {
  test.each([
    ["too short", record(["bytes", [0, 0]]), null],
    ["nothing new", record(["u32", 0]), { seq: 0 }],
    ["full", record(["u32", 2], ["u32", 640], ["u32", 360], ["bytes", [0xff, 0xd8, 0xff]]), { seq: 2, frame: { width: 640, height: 360, jpeg: [0xff, 0xd8, 0xff] } }],
  ] as const)("%s", (_n, answer, expected) => {
    const r = parseFrameRecord(answer);
    expect(r && (r.frame ? { ...r, frame: { ...r.frame, jpeg: [...r.frame.jpeg] } } : r)).toEqual(expected);
  });

  test.each([
    ["sequence only", record(["u32", 5]), { seq: 5 }],
    ["header without JPEG", record(["u32", 5], ["u32", 1], ["u32", 1]), { seq: 5 }],
    ["with JPEG", record(["u32", 6], ["u32", 1], ["u32", 1], ["bytes", [9]]), { seq: 6, jpeg: [9] }],
  ] as const)("grabFrame: %s", (_n, answer, expected) => {
    const r = parseGrab(answer)!;
    expect(r.jpeg ? { ...r, jpeg: [...r.jpeg] } : r).toEqual(expected);
  });
});

describe("frame pump", () => {
  afterEach(() => vi.useRealTimers());

  test.each([
    [30, 33, "detail"],
    [60, 17, "motion"],
    [2, 500, "detail"],
    [120, 16, "motion"],
  ] as const)("%i fps ticks every %i ms with the hint %s", (fps, ms, hint) => {
    expect(pumpIntervalMs(fps)).toBe(ms);
    expect(contentHint(fps)).toBe(hint);
  });

  /** A host whose answers the test gives one by one, a clock the test moves, and a drawer it holds. */
  function rig({ holdDraws = true } = {}) {
    const asked: { since: number; wait: number }[] = [];
    const pendingAnswers: ((a: ArrayBuffer | Error) => void)[] = [];
    const fetch = (since: number, wait: number) => {
      asked.push({ since, wait });
      return new Promise<ArrayBuffer>((resolve, reject) => pendingAnswers.push((a) => (a instanceof Error ? reject(a) : resolve(a))));
    };
    const clock = { t: 0, sleeps: [] as number[], now: () => clock.t, sleep: async (ms: number) => void clock.sleeps.push(ms) };
    const draws: string[] = [];
    const heldDraws: (() => void)[] = [];
    const events: string[] = [];
    const counters = { asked: 0, unchanged: 0, fetched: 0, missed: 0, drawn: 0, drawMs: 0 };
    const pump = new FramePump(
      fetch,
      {
        draw: (_jpeg, w, h) => {
          draws.push(`${w}x${h}`);
          return holdDraws ? new Promise<void>((r) => heldDraws.push(r)) : Promise.resolve();
        },
        closed: () => events.push("closed"),
      },
      counters,
      clock,
    );
    const answer = (a: ArrayBuffer | Error) => pendingAnswers.shift()!(a);
    const untilAsked = (n: number) => vi.waitFor(() => expect(asked).toHaveLength(n));
    return { asked, clock, draws, heldDraws, events, counters, pump, answer, untilAsked };
  }
  const frame = (seq: number, width = 4) => record(["u32", seq], ["u32", width], ["u32", 2], ["bytes", [1]]);

  test("asks for the frame after the last one seen as soon as it is drawn; zero sizes are seen, not drawn", async () => {
    const r = rig();
    r.pump.start(33);
    await r.untilAsked(1);
    r.answer(frame(1, 1));
    await vi.waitFor(() => expect(r.draws).toEqual(["1x2"]));
    await Promise.resolve();
    expect(r.asked).toHaveLength(1); // not while the frame is being drawn
    r.heldDraws.shift()!();
    await r.untilAsked(2);
    r.answer(frame(4, 0)); // 2 and 3 were never seen; 4 has no picture
    await r.untilAsked(3);
    r.answer(frame(5, 5));
    await vi.waitFor(() => expect(r.draws).toEqual(["1x2", "5x2"]));
    r.heldDraws.shift()!();
    await r.untilAsked(4);
    expect(r.asked).toEqual([0, 1, 4, 5].map((since) => ({ since, wait: FRAME_WAIT_MS })));
    expect(r.clock.sleeps).toEqual([]);
    expect(r.counters).toMatchObject({ asked: 4, fetched: 3, missed: 2, drawn: 2, unchanged: 0 });
    r.pump.stop();
  });

  test.each([
    ["nothing new", 0, [33], () => record(["u32", 0])],
    ["nothing new", 20, [13], () => record(["u32", 0])],
    ["nothing new", 100, [], () => record(["u32", 0])],
    ["a failure", 0, [33], () => new Error("Захват экрана не запущен")],
    ["a new frame", 0, [], () => frame(1)],
  ] as const)("after %s in %i ms the pump sleeps %j before the next request", async (_what, elapsed, sleeps, reply) => {
    const r = rig({ holdDraws: false });
    r.pump.start(33);
    await r.untilAsked(1);
    r.clock.t += elapsed;
    r.answer(reply());
    await r.untilAsked(2);
    expect(r.clock.sleeps).toEqual(sleeps);
    expect(r.pump.running).toBe(true);
    r.pump.stop();
  });

  test("SOURCE_CLOSED stops the pump and reports once; no request follows", async () => {
    const r = rig();
    r.pump.start(33);
    await r.untilAsked(1);
    r.answer(new Error("Захват экрана не запущен"));
    await r.untilAsked(2);
    r.answer(new Error("SOURCE_CLOSED"));
    await vi.waitFor(() => expect(r.events).toEqual(["closed"]));
    expect(r.pump.running).toBe(false);
    r.pump.start(33);
    await Promise.resolve();
    expect(r.asked).toHaveLength(2);
  });
});

describe("sources", () => {
  const win = (name: string, appName?: string): CaptureSource => ({ kind: "window", id: 0x40000001, name, appName, width: 800, height: 600 });
  const mon = (name: string, id = 2, primary = false): CaptureSource => ({ kind: "screen", id, name, width: 1920, height: 1080, primary });

  test.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ] as const)("FNV-1a of %j", (text, hash) => {
    expect(fnv1a32(text)).toBe(hash);
  });

  test.each([
    ["window", win(" Документ — Writer ", " soffice.bin "), `win:soffice.bin#${fnv1a32("soffice.bin\nДокумент — Writer").toString(16)}`],
    ["window without app", win("Окно"), `win:#${fnv1a32("\nОкно").toString(16)}`],
    ["monitor", mon(" DELL U2415 "), "DELL U2415#1920x1080"],
    ["monitor without name", mon("  ", 3), "id:3"],
  ] as const)("source key: %s", (_n, source, expected) => {
    expect(sourceKey(source)).toBe(expected);
  });

  test.each([
    ["a window whose process is known", { kind: "window", pid: 4242 }, false],
    ["a portal window nobody told", { kind: "window", pid: 0 }, true],
    ["a monitor (the whole system's sound)", { kind: "screen" }, false],
  ] as const)("sound of %s unknown: %s", (_n, source, unknown) => {
    expect(windowAppUnknown(source)).toBe(unknown);
  });

  test("a window's key keeps 80 characters of the app and 200 of the title", () => {
    const long = win("t".repeat(300), "a".repeat(100));
    expect(sourceKey(long)).toBe(`win:${"a".repeat(80)}#${fnv1a32(`${"a".repeat(80)}\n${"t".repeat(200)}`).toString(16)}`);
  });

  test.each([
    ["given text", win("Заголовок"), "  Мой эфир ", "Мой эфир"],
    ["source name", win("Заголовок"), undefined, "Заголовок"],
    ["blank window: its title is blank too", win("   "), " ", ""],
    ["blank monitor text", mon("DELL", 2), "  ", "Экран 2"],
    ["cut to 40", win("x"), "y".repeat(45), "y".repeat(40)],
  ] as const)("share label: %s", (_n, source, given, expected) => {
    expect(shareLabel(source, given)).toBe(expected);
  });

  test.each([
    [3, "  ", "Экран 3"],
    [3, " Игра ", "Игра"],
  ] as const)("rename of %i to %j", (id, text, expected) => {
    expect(renamedLabel(id, text)).toBe(expected);
  });

  test.each([
    [win("Заголовок", "app.exe"), 1, "Заголовок", "app.exe · Заголовок · 800×600", "window"],
    [win(" ", "app.exe"), 1, "app.exe", "app.exe ·   · 800×600", "window"],
    [win(" "), 1, "Окно", "  · 800×600", "window"],
    [mon("DELL", 2, true), 1, "Экран 1", "DELL · основной · 1920×1080", "monitor"],
    [mon("LG", 1), 2, "Экран 2", "LG · 1920×1080", "monitor"],
  ] as const)("picker row %#", (source, position, name, detail, icon) => {
    expect(pickerDefaultName(source, position)).toBe(name);
    expect(pickerDetail(source)).toBe(detail);
    expect(pickerIcon(source)).toBe(icon);
  });

  test.each([
    [2, "system", "Источник закрыт — демонстрация остановлена"],
    [0x40000000, "app", "Окно закрыто — демонстрация остановлена"],
  ] as const)("source %i", (id, mode, closed) => {
    const kind = id >= 0x40000000 ? "window" : "screen";
    expect(audioMode({ kind })).toBe(mode);
    expect(sourceClosedText(id)).toBe(closed);
  });

  test.each([
    ["X11: no system dialog", [mon("DELL", 1), win("Editor")], null],
    ["Wayland, monitors only", [{ kind: "portal", windows: false }, mon("Экран 1", 1)], { kind: "portal", windows: false }],
    ["Wayland, windows too", [{ kind: "portal", windows: true }, win("Окно 1")], { kind: "portal", windows: true }],
  ] as const)("listing: %s", (_n, rows, picker) => {
    const listing = splitSources(rows as readonly SourceListRow[]);
    expect(listing.systemPicker).toEqual(picker);
    expect(listing.sources).toEqual(rows.filter((r) => r.kind !== "portal"));
  });

  test.each([
    [{ kind: "portal", windows: true }, "Выбрать экран или окно…", "Экран ещё не выбран", "Окно ещё не выбрано"],
    [{ kind: "portal", windows: false }, "Выбрать экран…", "Экран ещё не выбран", "Окно ещё не выбрано"],
    [null, null, "Ищем мониторы…", "Открытых окон не видно"],
  ] as const)("system dialog row %j", (row, button, screensEmpty, windowsEmpty) => {
    if (row) expect(systemPickerText(row)).toBe(button);
    expect(pickerEmptyText("screens", row)).toBe(screensEmpty);
    expect(pickerEmptyText("windows", row)).toBe(windowsEmpty);
  });

  test.each([
    ["AUDIO_UNAVAILABLE: no loopback", "Звук демонстрации недоступен на этой системе"],
    ["Нет звуковой дорожки", "Не удалось передать звук демонстрации"],
  ] as const)("sound failure %j", (message, text) => {
    expect(soundFailureText(message)).toBe(text);
  });
});
