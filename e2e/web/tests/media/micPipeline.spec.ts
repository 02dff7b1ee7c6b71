import { test, expect } from "../../fixtures";
import type { Page } from "@playwright/test";

// The microphone pipeline in a real Chromium with its fake microphone (a periodic beep): the gate and
// RNNoise worklets load, the gate reports levels, muting closes the gate while reports go on, and stop
// ends the track.

// The part of the pipeline's interface this test drives (the page imports the module itself).
interface PipelineModule {
  MicPipeline: new (storedAutoSensitivity: () => boolean) => {
    setStatusCallback(cb: ((s: { levelDb: number; open: boolean; thresholdDb?: number }) => void) | null): void;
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
    mic.setStatusCallback((s) => seen.push(s));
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
