import { expect, test } from "vitest";
import { microphoneErrorText, pickContainer, recordingDuration, recordingType, sendVerdict } from "../recorderRules";
import { nextSpeed, shownDuration, sinkIdFor } from "../voicePlayback";

test.each([
  { supported: ["audio/webm;codecs=opus"], want: "audio/webm;codecs=opus" },
  { supported: ["audio/ogg;codecs=opus", "audio/mp4"], want: "audio/ogg;codecs=opus" },
  { supported: ["audio/mp4"], want: "audio/mp4" },
  { supported: ["audio/wav"], want: null },
])("container from $supported", ({ supported, want }) => {
  expect(pickContainer((t) => supported.includes(t))).toBe(want);
});

test.each([
  ["audio/webm;codecs=opus", "audio/webm"],
  ["audio/ogg; codecs=opus", "audio/ogg"],
  ["audio/x-matroska", "audio/webm"],
  [undefined, "audio/webm"],
])("recording type of %s", (reported, want) => {
  expect(recordingType(reported)).toBe(want);
});

test.each([
  { ms: 300, bytes: 4000, want: "too-short" },
  { ms: 499, bytes: 4000, want: "too-short" },
  { ms: 500, bytes: 0, want: "too-short" },
  { ms: 500, bytes: 4000, want: "ok" },
  { ms: 300_000, bytes: 5 * 1024 * 1024, want: "ok" },
  { ms: 60_000, bytes: 5 * 1024 * 1024 + 1, want: "too-large" },
])("send after $ms ms with $bytes bytes: $want", ({ ms, bytes, want }) => {
  expect(sendVerdict(ms, bytes)).toBe(want);
});

test.each([
  [1000, 1000.4, 1],
  [0, 301_000, 300_000],
  [0, 1234.6, 1235],
])("duration from %d to %d is %d ms", (a, b, want) => {
  expect(recordingDuration(a, b)).toBe(want);
});

test.each([
  ["NotAllowedError", "Нет доступа к микрофону. Разрешите его в системе и попробуйте снова."],
  ["NotFoundError", "Микрофон не найден"],
  ["NotReadableError", "Не удалось включить микрофон"],
])("microphone failure %s", (name, want) => {
  expect(microphoneErrorText(Object.assign(new Error("x"), { name }))).toBe(want);
});

test("player rules", () => {
  expect([nextSpeed(1), nextSpeed(1.5), nextSpeed(2)]).toEqual([1.5, 2, 1]);
  expect(sinkIdFor("default")).toBe("");
  expect(sinkIdFor("abc")).toBe("abc");
  expect(shownDuration(0, null, 4000)).toBe(4000);
  expect(shownDuration(2500, 3000, 4000)).toBe(2500);
  expect(shownDuration(undefined, 3000, 4000)).toBe(3000);
  expect(shownDuration(undefined, Infinity, undefined)).toBe(0);
});
