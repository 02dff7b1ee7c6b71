import { describe, expect, test } from "vitest";
import { MutedTalkDetector, type MutedTalkSample } from "./mutedTalkDetector";

const REPORT_MS = 50;

interface Segment {
  ms: number;
  voice: boolean;
  eligible?: boolean;
}

/** Feeds 50 ms reports through the segments; answers the times at which the reminder fired. */
function reminders(segments: Segment[]): number[] {
  const detector = new MutedTalkDetector();
  const fired: number[] = [];
  let now = 0;
  for (const seg of segments) {
    for (let t = 0; t < seg.ms; t += REPORT_MS, now += REPORT_MS) {
      const sample: MutedTalkSample = {
        now,
        levelDb: seg.voice ? -20 : -70,
        thresholdDb: -45,
        eligible: seg.eligible ?? true,
        reportMs: REPORT_MS,
        voice: seg.voice,
      };
      if (detector.feed(sample)) fired.push(now);
    }
  }
  return fired;
}

describe("talking-while-muted reminder", () => {
  test.each<{ name: string; segments: Segment[]; fired: number[] }>([
    { name: "alone in the call: never", segments: [{ ms: 10000, voice: true, eligible: false }], fired: [] },
    { name: "talking from the start: once eligible for 2 s", segments: [{ ms: 5000, voice: true }], fired: [2000] },
    {
      name: "quiet 3 s, then 1.5 s of speech",
      segments: [{ ms: 3000, voice: false }, { ms: 3000, voice: true }],
      fired: [3000 + 1450],
    },
    {
      name: "speech broken by pauses longer than 600 ms never adds up",
      segments: [
        { ms: 3000, voice: false },
        { ms: 1000, voice: true },
        { ms: 700, voice: false },
        { ms: 1000, voice: true },
        { ms: 700, voice: false },
      ],
      fired: [],
    },
    {
      name: "short pauses keep the count",
      segments: [
        { ms: 3000, voice: false },
        { ms: 1000, voice: true },
        { ms: 400, voice: false },
        { ms: 1000, voice: true },
      ],
      fired: [3000 + 1000 + 400 + 450],
    },
    {
      name: "continuous speech: the next reminder only after 60 s more",
      segments: [{ ms: 70000, voice: true }],
      fired: [2000, 62000 + 1450],
    },
    {
      name: "talking again after a pause inside the cooldown gets nothing",
      segments: [
        { ms: 2000, voice: false },
        { ms: 2000, voice: true },
        { ms: 5000, voice: false },
        { ms: 5000, voice: true },
      ],
      fired: [2000 + 1450],
    },
    {
      name: "leaving eligibility (unmute) resets everything",
      segments: [
        { ms: 2500, voice: true },
        { ms: 100, voice: false, eligible: false },
        { ms: 2500, voice: true },
      ],
      fired: [2000, 2600 + 2000],
    },
  ])("$name", ({ segments, fired }) => {
    expect(reminders(segments)).toEqual(fired);
  });

  test.each<{ levelDb: number; thresholdDb: number; voice: boolean }>([
    { levelDb: -40, thresholdDb: -45, voice: true },
    { levelDb: -50, thresholdDb: -45, voice: false },
    { levelDb: -56, thresholdDb: -70, voice: false }, // the level must reach at least -55 dB
    { levelDb: -54, thresholdDb: -70, voice: true },
    { levelDb: -20, thresholdDb: Number.NaN, voice: false },
    { levelDb: Number.NaN, thresholdDb: -45, voice: false },
  ])("without a voice flag, $levelDb dB against $thresholdDb dB counts as voice: $voice", ({ levelDb, thresholdDb, voice }) => {
    const detector = new MutedTalkDetector();
    let fired = false;
    for (let now = 0; now <= 4000; now += REPORT_MS) {
      fired = detector.feed({ now, levelDb, thresholdDb, eligible: true }) || fired;
    }
    expect(fired).toBe(voice);
  });

  test("a report duration is capped at 200 ms", () => {
    const detector = new MutedTalkDetector();
    const feed = (now: number) => detector.feed({ now, levelDb: -20, thresholdDb: -45, eligible: true, reportMs: 5000, voice: true });
    // Eligible from 0; after that, each report adds at most 200 ms of voice.
    const times = [0, 2000, 2100, 2200, 2300, 2400, 2500, 2600, 2700];
    expect(times.map(feed)).toEqual([false, false, false, false, false, false, false, false, true]);
  });
});
