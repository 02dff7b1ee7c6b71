import { describe, expect, test } from "vitest";
import { joinDecision, JoinQueue, type JoinState } from "./joinDecision";
import { gradeNetwork, indicatorView, lossPercent, sampleNetwork, type NetQuality, type StatsEntry } from "./networkGrade";
import { streamSoundVolume, voiceVolume } from "./volumes";
import { disconnectText, micFailureText, statusLine } from "./callTexts";
import { displayName, presenceAttributes } from "./participants";
import { WriteChain } from "./writeChain";
import { mutedTalkEligible, type MutedTalkInputs } from "./callMic";

const idle: JoinState = { channelId: null, pendingChannelId: null, switching: false, connecting: false, connected: false };
const connecting: JoinState = { ...idle, channelId: "a", connecting: true };
const inA: JoinState = { ...idle, channelId: "a", connected: true };
const switchingToB: JoinState = { ...inA, switching: true, pendingChannelId: "b" };

describe("join decision", () => {
  test.each([
    ["no channel", null, idle, "none"],
    ["idle", "a", idle, "fresh"],
    ["same while connecting", "a", connecting, "same"],
    ["other while connecting", "b", connecting, "queue"],
    ["same while connected", "a", inA, "same"],
    ["other while connected", "b", inA, "switch"],
    ["switch target again", "b", switchingToB, "same"],
    ["old channel while switching", "a", switchingToB, "queue"],
    ["third while switching", "c", switchingToB, "queue"],
  ] as const)("%s", (_name, requested, state, expected) => {
    expect(joinDecision(requested, state)).toBe(expected);
  });

  test("the queue keeps only the last request", () => {
    const q = new JoinQueue();
    q.put("b");
    q.put("c");
    expect(q.take()).toBe("c");
    expect(q.take()).toBeNull();
  });
});

describe("volumes", () => {
  test.each([
    ["master × user", { master: 0.5, userFactor: 2, userMuted: false, deafened: false }, 1, 1, 0.5],
    ["user factor above 2 plays at 2", { master: 1, userFactor: 5, userMuted: false, deafened: false }, 1, 2, 1],
    ["not a number reads as 1", { master: 1, userFactor: "abc", userMuted: false, deafened: false }, "x", 1, 1],
    ["master above 1 is clamped", { master: 3, userFactor: 1, userMuted: false, deafened: false }, 1, 1, 1],
    ["muted for me", { master: 1, userFactor: 1, userMuted: true, deafened: false }, 1, 0, 0],
    ["deafened", { master: 1, userFactor: 1, userMuted: false, deafened: true }, 1, 0, 0],
    ["stream factor ignores the user factor", { master: 0.8, userFactor: 0, userMuted: false, deafened: false }, 1.5, 0, 1.2],
  ] as const)("%s", (_n, inputs, streamFactor, voice, stream) => {
    expect(voiceVolume(inputs)).toBeCloseTo(voice);
    expect(streamSoundVolume(inputs, streamFactor)).toBeCloseTo(stream);
  });
});

const pair = (rtt: number, bytes: number, extra: Partial<StatsEntry> = {}): StatsEntry => ({
  type: "candidate-pair",
  state: "succeeded",
  nominated: true,
  currentRoundTripTime: rtt,
  bytesSent: bytes,
  bytesReceived: 0,
  ...extra,
});
const inbound = (lost: number, recv: number, kind = "audio"): StatsEntry => ({ type: "inbound-rtp", kind, packetsLost: lost, packetsReceived: recv });

describe("network grade", () => {
  test.each([
    ["SDK lost", 20, 0, "lost", "lost"],
    ["latency above 600", 601, 0, "excellent", "lost"],
    ["loss above 20", 20, 20.1, "excellent", "lost"],
    ["SDK poor", 20, 0, "poor", "poor"],
    ["latency above 300", 301, 0, "good", "poor"],
    ["loss above 8", 20, 8.1, "good", "poor"],
    ["nothing known", null, 0, "unknown", "unknown"],
    ["SDK excellent, 150 ms, 2 %", 150, 2, "excellent", "excellent"],
    ["SDK excellent, no latency", null, 0, "excellent", "excellent"],
    ["80 ms, 1 %, SDK good", 80, 1, "good", "excellent"],
    ["81 ms, SDK good", 81, 0, "good", "good"],
    ["SDK excellent, 151 ms", 151, 0, "excellent", "good"],
    ["latency known, SDK unknown", 200, 0, "unknown", "good"],
  ] as const)("%s", (_n, latency, loss, sdk, expected) => {
    expect(gradeNetwork(latency, loss, sdk as NetQuality)).toBe(expected);
  });

  test.each([
    ["no previous sample reports 0", null, { lost: 5, recv: 95 }, 0],
    ["no new packets", { lost: 5, recv: 95 }, { lost: 5, recv: 95 }, 0],
    ["one decimal", { lost: 0, recv: 0 }, { lost: 1, recv: 2 }, 33.3],
    ["against the previous sample", { lost: 10, recv: 100 }, { lost: 12, recv: 198 }, 2],
  ] as const)("loss: %s", (_n, prev, cur, expected) => {
    expect(lossPercent(prev, cur)).toBe(expected);
  });

  test("the busiest eligible pair gives the RTT; the smaller connection wins", () => {
    const publisher = [pair(0.05, 10), pair(0.02, 1000), pair(0.001, 99999, { state: "in-progress" }), pair(0.001, 99999, { nominated: false })];
    const subscriber = [pair(0.0304, 500), inbound(1, 99), inbound(0, 100, "video"), inbound(50, 50, "data")];
    const first = sampleNetwork([publisher, subscriber], null, "good");
    expect(first).toMatchObject({ latencyMs: 20, packetLossPct: 0, netQuality: "excellent", lossSample: { lost: 1, recv: 199 } });
    const next = sampleNetwork([publisher, [pair(0.0304, 500), inbound(11, 289)]], first.lossSample, "good");
    expect(next.packetLossPct).toBe(10);
    expect(next.netQuality).toBe("poor");
  });

  test("without statistics the SDK grade stands alone", () => {
    expect(sampleNetwork([null, null], { lost: 1, recv: 1 }, "poor")).toEqual({ latencyMs: null, packetLossPct: 0, netQuality: "poor", lossSample: null });
    expect(sampleNetwork([[{ type: "transport" }]], null, "good").netQuality).toBe("good");
  });

  test.each([
    ["excellent", 42, 0, 4, "green", "42 мс", "Качество: отличное · Задержка: 42 мс · Потери: 0,0%"],
    ["good", 120, 0.5, 3, "green", "120 мс", "Качество: хорошее · Задержка: 120 мс · Потери: 0,5%"],
    ["poor", 310, 3.5, 2, "yellow", "310 мс · 3.5% потерь", "Качество: слабое · Задержка: 310 мс · Потери: 3,5%"],
    ["lost", null, 25, 1, "red", "— · 25% потерь", "Качество: нет связи · Задержка: — · Потери: 25,0%"],
    ["unknown", null, 0, 0, "none", "—", "Качество: неизвестно · Задержка: — · Потери: 0,0%"],
  ] as const)("indicator %s", (q, latency, loss, bars, colour, figure, tooltip) => {
    expect(indicatorView(q, latency, loss)).toEqual({ bars, colour, figure, tooltip });
  });
});

describe("texts", () => {
  test.each([
    [2, "Вы подключились к голосу с другого устройства"],
    [4, "Вас отключили от голосового канала"],
    [0, "Голосовое соединение потеряно"],
    [undefined, "Голосовое соединение потеряно"],
  ])("disconnect reason %s", (reason, text) => {
    expect(disconnectText(reason)).toBe(text);
  });

  test.each([
    ["NotAllowedError", "Нет доступа к микрофону. Разрешите его в настройках Windows."],
    ["NotFoundError", "Микрофон не найден. Вы подключены как слушатель."],
    ["NotReadableError", "Не удалось включить микрофон. Вы подключены как слушатель."],
  ])("microphone failure %s", (name, text) => {
    expect(micFailureText(name)).toBe(text);
  });

  test.each([
    [{ state: "connected", switching: true, relay: false, pendingName: "Игры" }, "Подключение к Игры…", true],
    [{ state: "connected", switching: true, relay: false, pendingName: null }, "Подключение…", true],
    [{ state: "connecting", switching: false, relay: false, pendingName: null }, "Подключение…", true],
    [{ state: "reconnecting", switching: false, relay: true, pendingName: null }, "Переподключение…", true],
    [{ state: "connected", switching: false, relay: true, pendingName: null }, "Голос подключён · через ретранслятор", false],
    [{ state: "connected", switching: false, relay: false, pendingName: null }, "Голос подключён", false],
  ] as const)("status line %#", (s, text, warning) => {
    expect(statusLine(s)).toEqual({ text, warning });
  });

  test.each([
    [{ known: " anna ", roomName: "x", local: false, selfName: "me" }, "anna"],
    [{ known: "", roomName: "room", local: true, selfName: "me" }, "me"],
    [{ known: undefined, roomName: "room", local: true, selfName: " " }, "room"],
    [{ known: undefined, roomName: undefined, local: true, selfName: undefined }, "Вы"],
    [{ known: undefined, roomName: "bob", local: false, selfName: "me" }, "bob"],
    [{ known: undefined, roomName: "", local: false, selfName: "me" }, "Неизвестный"],
  ])("display name %#", (n, name) => {
    expect(displayName(n)).toBe(name);
  });

  test.each([
    [{ deafened: true, watching: "u1:screen:3", drawAllowed: true, drawUnavailable: false, inkInPicture: false }, { deafened: "1", watching: "u1:screen:3", ink: "", inkOverlay: "" }],
    [{ deafened: false, watching: null, drawAllowed: "yes", drawUnavailable: false, inkInPicture: false }, { deafened: "", watching: "", ink: "0", inkOverlay: "" }],
    [{ deafened: false, watching: "k".repeat(201), drawAllowed: false, drawUnavailable: false, inkInPicture: false }, { deafened: "", watching: "", ink: "0", inkOverlay: "" }],
    // A desktop that cannot show ink locks drawing whatever the setting, and says why.
    [{ deafened: false, watching: null, drawAllowed: true, drawUnavailable: true, inkInPicture: true }, { deafened: "", watching: "", ink: "0", inkOverlay: "0" }],
    [{ deafened: false, watching: null, drawAllowed: true, drawUnavailable: false, inkInPicture: true }, { deafened: "", watching: "", ink: "", inkOverlay: "p" }],
  ])("presence attributes %#", (s, attrs) => {
    expect(presenceAttributes(s)).toEqual(attrs);
  });
});

test("writes run one after another in call order, failures included", async () => {
  const chain = new WriteChain();
  const log: string[] = [];
  let release!: () => void;
  const first = chain.run(() => new Promise<void>((r) => (release = () => (log.push("1"), r()))));
  const second = chain.run(() => {
    log.push("2");
    throw new Error("refused");
  });
  const third = chain.run(() => void log.push("3"));
  await Promise.resolve();
  expect(log).toEqual([]);
  release();
  await Promise.all([first, second, third]);
  expect(log).toEqual(["1", "2", "3"]);
});

describe("talking-while-muted reminder eligibility", () => {
  const base: MutedTalkInputs = { connected: true, micAvailable: true, micMuted: true, deafened: false, hintOn: true, remoteCount: 1 };
  test.each<[string, Partial<MutedTalkInputs>, boolean]>([
    ["muted, hearing, with someone to talk to", {}, true],
    ["not connected", { connected: false }, false],
    ["joined as listener", { micAvailable: false }, false],
    ["not muted", { micMuted: false }, false],
    ["deafened", { deafened: true }, false],
    ["reminder switched off", { hintOn: false }, false],
    ["alone in the call", { remoteCount: 0 }, false],
  ])("%s", (_what, change, expected) => {
    expect(mutedTalkEligible({ ...base, ...change })).toBe(expected);
  });
});
