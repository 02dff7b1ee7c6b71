import { describe, expect, test } from "vitest";
import { fnv1a32 } from "../../core/settings";
import { nextGen, parseRelayMessage, popoutLabel, popoutTitle, popoutUrl, reportedSize, sizerSize } from "./relay";

const SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
const cand = { candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host", sdpMid: "0", sdpMLineIndex: 0 };

describe("relay messages", () => {
  test.each([
    ["hello", { t: "hello", key: "k", gen: 0 }, { t: "hello", key: "k", gen: 0 }],
    ["hello at the top generation", { t: "hello", key: "k", gen: 4294967295 }, { t: "hello", key: "k", gen: 4294967295 }],
    ["key trimmed", { t: "wake", key: "  k  " }, { t: "wake", key: "k" }],
    ["offer", { t: "offer", key: "k", sdp: SDP }, { t: "offer", key: "k", sdp: SDP }],
    ["answer without its byte-order mark", { t: "answer", key: "k", sdp: "\uFEFF" + SDP }, { t: "answer", key: "k", sdp: SDP }],
    ["shortest sdp", { t: "offer", key: "k", sdp: "v=0\n" }, { t: "offer", key: "k", sdp: "v=0\n" }],
    ["ice", { t: "ice", key: "k", candidate: cand, gen: 3 }, { t: "ice", key: "k", candidate: cand, gen: 3 }],
    [
      "ice with absent mid and index",
      { t: "ice", key: "k", candidate: { candidate: "" }, gen: 1 },
      { t: "ice", key: "k", candidate: { candidate: "", sdpMid: null, sdpMLineIndex: null }, gen: 1 },
    ],
    [
      "ice with null mid and index",
      { t: "ice", key: "k", candidate: { candidate: "c", sdpMid: null, sdpMLineIndex: null }, gen: 1 },
      { t: "ice", key: "k", candidate: { candidate: "c", sdpMid: null, sdpMLineIndex: null }, gen: 1 },
    ],
    ["meta", { t: "meta", key: "k", title: "Вы", identity: "u1", volume: 0.5 }, { t: "meta", key: "k", title: "Вы", identity: "u1", volume: 0.5 }],
    ["meta volume clamped up", { t: "meta", key: "k", title: "", identity: "", volume: 9 }, { t: "meta", key: "k", title: "", identity: "", volume: 2 }],
    ["volume clamped down", { t: "volume", key: "k", volume: -1 }, { t: "volume", key: "k", volume: 0 }],
    ["size", { t: "size", key: "k", width: 2, height: 7680 }, { t: "size", key: "k", width: 2, height: 7680 }],
    ["closed", { t: "closed", key: "k", extra: 1 }, { t: "closed", key: "k" }],
    ["bye", { t: "bye", key: "k" }, { t: "bye", key: "k" }],
  ])("%s is taken", (_name, data, want) => {
    expect(parseRelayMessage(data)).toEqual(want);
  });

  test.each([
    ["not an object", "hello"],
    ["null", null],
    ["an array", [{ t: "wake", key: "k" }]],
    ["unknown type", { t: "ping", key: "k" }],
    ["no key", { t: "wake" }],
    ["blank key", { t: "wake", key: "   " }],
    ["key of 201 characters", { t: "wake", key: "k".repeat(201) }],
    ["numeric key", { t: "wake", key: 5 }],
    ["hello without gen", { t: "hello", key: "k" }],
    ["hello with negative gen", { t: "hello", key: "k", gen: -1 }],
    ["hello with fractional gen", { t: "hello", key: "k", gen: 1.5 }],
    ["hello with gen beyond 32 bits", { t: "hello", key: "k", gen: 4294967296 }],
    ["hello with text gen", { t: "hello", key: "k", gen: "1" }],
    ["offer not starting with v=0", { t: "offer", key: "k", sdp: "o=- 1" }],
    ["offer of 3 characters", { t: "offer", key: "k", sdp: "v=0" }],
    ["offer of only a mark and 3 characters", { t: "offer", key: "k", sdp: "\uFEFFv=0" }],
    ["offer beyond 100000 characters", { t: "offer", key: "k", sdp: "v=0" + "a".repeat(99_998) }],
    ["answer without sdp", { t: "answer", key: "k" }],
    ["ice without candidate", { t: "ice", key: "k", gen: 1 }],
    ["ice with a long candidate", { t: "ice", key: "k", gen: 1, candidate: { candidate: "c".repeat(2001) } }],
    ["ice with a numeric mid", { t: "ice", key: "k", gen: 1, candidate: { candidate: "c", sdpMid: 0 } }],
    ["ice with a text index", { t: "ice", key: "k", gen: 1, candidate: { candidate: "c", sdpMLineIndex: "0" } }],
    ["ice without gen", { t: "ice", key: "k", candidate: cand }],
    ["meta with a long title", { t: "meta", key: "k", title: "t".repeat(121), identity: "", volume: 1 }],
    ["meta with a long identity", { t: "meta", key: "k", title: "", identity: "i".repeat(201), volume: 1 }],
    ["meta without volume", { t: "meta", key: "k", title: "", identity: "" }],
    ["volume not finite", { t: "volume", key: "k", volume: Infinity }],
    ["volume as text", { t: "volume", key: "k", volume: "1" }],
    ["size too small", { t: "size", key: "k", width: 1, height: 100 }],
    ["size too large", { t: "size", key: "k", width: 100, height: 7681 }],
    ["size fractional", { t: "size", key: "k", width: 100.5, height: 100 }],
  ])("%s is ignored", (_name, data) => {
    expect(parseRelayMessage(data)).toBeNull();
  });

  test("limits are inclusive", () => {
    expect(parseRelayMessage({ t: "wake", key: "k".repeat(200) })).not.toBeNull();
    expect(parseRelayMessage({ t: "offer", key: "k", sdp: "v=0" + "a".repeat(99_997) })).not.toBeNull();
    expect(parseRelayMessage({ t: "ice", key: "k", gen: 1, candidate: { candidate: "c".repeat(2000) } })).not.toBeNull();
    expect(parseRelayMessage({ t: "meta", key: "k", title: "t".repeat(120), identity: "i".repeat(200), volume: 1 })).not.toBeNull();
  });
});

describe("generations", () => {
  test.each([
    [0, 1],
    [1, 2],
    [4294967294, 4294967295],
    [4294967295, 1],
  ])("after %d comes %d", (gen, next) => {
    expect(nextGen(gen)).toBe(next);
  });
});

describe("window label and title", () => {
  const hash = (key: string): string => fnv1a32(key).toString(16).padStart(8, "0");

  test.each([
    ["TR_abc123", `popout-${hash("TR_abc123")}-TR_abc123`],
    ["user-1:camera", `popout-${hash("user-1:camera")}-user-1camera`],
    ["Иван:screen_share:screen:7", `popout-${hash("Иван:screen_share:screen:7")}-screen_sharescreen7`],
    ["::: ", `popout-${hash("::: ")}`],
    ["a".repeat(30) + "b", `popout-${hash("a".repeat(30) + "b")}-${"a".repeat(24)}`],
  ])("label of %j", (key, label) => {
    expect(popoutLabel(key)).toBe(label);
    expect(popoutLabel(key).length).toBeLessThanOrEqual(80);
  });

  test("the hash is eight lower-case hexadecimal digits, zero-padded", () => {
    // FNV-1a of "ab" is 0x4d2505ca; of "" the offset basis 0x811c9dc5.
    expect(popoutLabel("")).toBe("popout-811c9dc5");
    expect(popoutLabel("ab")).toBe("popout-4d2505ca-ab");
    const small = Array.from({ length: 5000 }, (_, i) => `k${i}`).find((k) => fnv1a32(k) < 0x1000_0000)!;
    expect(popoutLabel(small)).toMatch(/^popout-0[0-9a-f]{7}-/);
  });

  test.each([
    [{ local: true, name: "Иван", label: "Экран 1" }, "Вы · Экран 1"],
    [{ local: false, name: "Иван", label: "Экран 1" }, "Иван · Экран 1"],
    [{ local: false, name: "  ", label: "Окно" }, "Участник · Окно"],
    [{ local: false, name: "Иван", label: "" }, "Иван"],
    [{ local: true, name: "", label: "" }, "Вы"],
  ])("title of %j", (entry, title) => {
    expect(popoutTitle(entry)).toBe(title);
  });

  test("the page address carries the key URI-encoded", () => {
    expect(popoutUrl("a b:c/d")).toBe("index.html?popout=a%20b%3Ac%2Fd");
  });
});

describe("sizes", () => {
  test.each([
    ["report wins", { width: 800, height: 450 }, { width: 1920, height: 1080 }, { width: 800, height: 450 }],
    ["report clamped", { width: 1, height: 9000 }, null, { width: 2, height: 7680 }],
    ["no report: at least 1280 × 720", null, { width: 640, height: 360 }, { width: 1280, height: 720 }],
    ["no report: the track's own size above that", null, { width: 2560, height: 1440 }, { width: 2560, height: 1440 }],
    ["no report: at most 7680", null, { width: 10000, height: 800 }, { width: 7680, height: 800 }],
    ["no report, no size", null, null, { width: 1280, height: 720 }],
    ["no report, unknown size", null, { width: undefined, height: Number.NaN }, { width: 1280, height: 720 }],
  ])("sizing video: %s", (_name, reported, track, want) => {
    expect(sizerSize(reported, track)).toEqual(want);
  });

  test.each([
    [640.4, 360.6, { width: 640, height: 361 }],
    [1.2, 300, null],
    [300, 0, null],
    [9000, 300, { width: 7680, height: 300 }],
  ])("a pop-out of %d × %d reports %j", (w, h, want) => {
    expect(reportedSize(w, h)).toEqual(want);
  });
});
