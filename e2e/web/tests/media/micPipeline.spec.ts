import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test, expect, newAppContext } from "../../fixtures";
import type { Page } from "@playwright/test";
import { launchWithMicrophone } from "../../fixtures/voiceStack";

// The microphone pipeline in a real Chromium with its fake microphone (a periodic beep): the gate and
// RNNoise worklets load, the gate reports levels, muting closes the gate while reports go on, and stop
// ends the track. Then with a microphone that plays a voiced pattern over steady noise: "enhanced"
// takes the noise down and lets the voice through.

// The part of the pipeline's interface this test drives (the page imports the module itself).
interface PipelineModule {
  MicPipeline: new (storedAutoSensitivity: () => boolean) => {
    onStatus: ((s: { levelDb: number; open: boolean; thresholdDb?: number }) => void) | null;
    start(options: Record<string, unknown>): Promise<MediaStreamTrack>;
    setMuted(muted: boolean): void;
    stop(): Promise<void>;
  };
}

interface Outcome {
  reports: number;
  loudestDb: number;
  openSeen: boolean;
  thresholds: boolean;
  mutedOpen: boolean;
  mutedReports: number;
  trackLive: boolean;
  trackEndedAfterStop: boolean;
}

async function runPipeline(page: Page, noiseMode: string): Promise<Outcome> {
  return page.evaluate(async (mode) => {
    const modulePath = "/media/mic/micPipeline.ts";
    const { MicPipeline } = (await import(/* @vite-ignore */ modulePath)) as PipelineModule;
    const mic = new MicPipeline(() => true);
    const seen: { levelDb: number; open: boolean; thresholdDb?: number }[] = [];
    mic.onStatus = (s) => seen.push(s);
    const track = await mic.start({ noiseMode: mode, inputMode: "always", echoCancellation: false, autoGain: false });
    const waitFor = async (cond: () => boolean) => {
      for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 25));
    };
    await waitFor(() => seen.length >= 40);
    const before = seen.slice();
    mic.setMuted(true);
    const mark = seen.length;
    await waitFor(() => seen.length >= mark + 20);
    const muted = seen.slice(mark + 3);
    const trackLive = track.readyState === "live";
    await mic.stop();
    return {
      reports: before.length,
      loudestDb: Math.max(...before.map((s) => s.levelDb)),
      openSeen: before.some((s) => s.open),
      thresholds: before.every((s) => typeof s.thresholdDb === "number"),
      mutedOpen: muted.some((s) => s.open),
      mutedReports: muted.length,
      trackLive,
      trackEndedAfterStop: track.readyState === "ended",
    };
  }, noiseMode);
}

for (const noiseMode of ["off", "enhanced"]) {
  test(`microphone pipeline with noise mode ${noiseMode} reports levels from the fake microphone`, async ({ openApp }) => {
    const page = await openApp();
    const out = await runPipeline(page, noiseMode);
    expect(out.reports).toBeGreaterThanOrEqual(40);
    expect(out.loudestDb).toBeGreaterThan(-60);
    expect(out.openSeen).toBe(true);
    expect(out.thresholds).toBe(true);
    expect(out.trackLive).toBe(true);
    expect(out.mutedReports).toBeGreaterThanOrEqual(15);
    expect(out.mutedOpen).toBe(false);
    expect(out.trackEndedAfterStop).toBe(true);
  });
}

/**
 * 0.4 s glides of a sawtooth (a harmonic-rich voiced sound, 110 to 220 Hz) every 0.8 s, over pink noise
 * well below them (in "off" the gate reports the pauses about 24 dB below the glides), 30 s (sox).
 */
function voiceOverNoiseWav(): string {
  const file = path.join(os.tmpdir(), "kelvra-voice-over-noise.wav");
  if (fs.existsSync(file)) return file;
  const voice = `${file}.voice.wav`;
  const noise = `${file}.noise.wav`;
  const fmt = ["-r", "48000", "-c", "1", "-b", "16"];
  execFileSync("sox", ["-n", ...fmt, voice, "synth", "0.4", "sawtooth", "110:220", "fade", "h", "0.05", "0.4", "0.05", "gain", "-12", "pad", "0", "0.4", "repeat", "37"]);
  execFileSync("sox", ["-n", ...fmt, noise, "synth", "30.4", "pinknoise", "gain", "-26"]);
  execFileSync("sox", ["-m", voice, noise, `${file}.tmp.wav`]);
  fs.renameSync(`${file}.tmp.wav`, file);
  fs.rmSync(voice);
  fs.rmSync(noise);
  return file;
}

/** Levels the gate reported over 4 s after the first second, sorted. */
async function levels(page: Page, noiseMode: string): Promise<number[]> {
  return page.evaluate(async (mode) => {
    const modulePath = "/media/mic/micPipeline.ts";
    const { MicPipeline } = (await import(/* @vite-ignore */ modulePath)) as PipelineModule;
    const mic = new MicPipeline(() => true);
    const seen: number[] = [];
    let since = Infinity;
    mic.onStatus = (s) => {
      if (performance.now() >= since) seen.push(s.levelDb);
    };
    await mic.start({ noiseMode: mode, inputMode: "always", echoCancellation: false, autoGain: false });
    since = performance.now() + 1000;
    await new Promise((r) => setTimeout(r, 5000));
    await mic.stop();
    return seen.sort((a, b) => a - b);
  }, noiseMode);
}

test("noise mode enhanced takes steady noise down and passes a voiced sound", async ({ stack }) => {
  test.setTimeout(90_000);
  const browser = await launchWithMicrophone(voiceOverNoiseWav());
  try {
    const page = await (await newAppContext(browser, stack.server.url)).newPage();
    await page.goto(stack.ui.url);
    const at = (sorted: number[], p: number) => sorted[Math.floor((sorted.length - 1) * p)]!;
    const off = await levels(page, "off");
    const enhanced = await levels(page, "enhanced");
    console.log(`levels p10/p90: off ${at(off, 0.1).toFixed(1)} / ${at(off, 0.9).toFixed(1)} dB, enhanced ${at(enhanced, 0.1).toFixed(1)} / ${at(enhanced, 0.9).toFixed(1)} dB`);
    expect(off.length).toBeGreaterThan(40);
    expect(enhanced.length).toBeGreaterThan(40);
    // The quietest reports are the noise between the glides, the loudest the glides.
    const noiseOff = at(off, 0.1);
    const voiceOff = at(off, 0.9);
    expect(voiceOff - noiseOff).toBeGreaterThan(8);
    expect(noiseOff - at(enhanced, 0.1)).toBeGreaterThan(15);
    expect(voiceOff - at(enhanced, 0.9)).toBeLessThan(6);
  } finally {
    await browser.close();
  }
});
