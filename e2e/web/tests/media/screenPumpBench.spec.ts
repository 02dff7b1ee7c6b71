// Benchmark, not a test (runs only with KELVRA_BENCH=1): the frame pump's work per frame in Chromium —
// the real FramePump and drawJpeg from the UI sources, fed desktop-like JPEGs the size the host sends
// for each preset — and the sound poll's chunk parsing. Prints figures; never fails on timing.
import { test } from "@playwright/test";
import { startUi, type UiServer } from "../../fixtures/stack";

test.skip(!process.env.KELVRA_BENCH, "benchmark: set KELVRA_BENCH=1");
test.describe.configure({ timeout: 300_000 });

let ui: UiServer;
test.beforeAll(async () => {
  test.setTimeout(300_000);
  ui = await startUi();
});
test.afterAll(async () => ui?.stop());

interface Figures {
  label: string;
  jpegKb: number;
  p50: number;
  p99: number;
  max: number;
}

test("frame pump: decode and draw per frame; chunk parsing", async ({ page }) => {
  await page.goto(ui.url);
  const figures = await page.evaluate(async () => {
    const { drawJpeg } = await import("/media/screen/screenPump.ts" as string);
    const { FramePump } = await import("/media/screen/framePump.ts" as string);
    // A desktop-like picture: panels, text-like stripes and a gradient, encoded the way the host would.
    async function jpegOf(width: number, height: number, quality: number): Promise<Uint8Array> {
      const c = new OffscreenCanvas(width, height);
      const g = c.getContext("2d")!;
      const grad = g.createLinearGradient(0, 0, width, height);
      grad.addColorStop(0, "#1e2a44");
      grad.addColorStop(1, "#6b8fd6");
      g.fillStyle = grad;
      g.fillRect(0, 0, width, height);
      for (let y = 40; y < height; y += 18) {
        g.fillStyle = y % 36 ? "#f2f2f2" : "#222";
        for (let x = 40; x < width - 200; x += 90) g.fillRect(x, y, 60 + ((x * y) % 25), 9);
      }
      g.fillStyle = "#d33";
      g.fillRect(width / 3, height / 3, width / 4, height / 4);
      return new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: quality / 100 })).arrayBuffer());
    }
    function record(seq: number, w: number, h: number, jpeg: Uint8Array): ArrayBuffer {
      const out = new Uint8Array(12 + jpeg.length);
      const v = new DataView(out.buffer);
      v.setUint32(0, seq, true);
      v.setUint32(4, w, true);
      v.setUint32(8, h, true);
      out.set(jpeg, 12);
      return out.buffer;
    }
    const pct = (xs: number[], p: number) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]!;
    const out: { label: string; jpegKb: number; p50: number; p99: number; max: number }[] = [];
    for (const [label, w, h, q] of [
      ["720p30 (1280×720, q72)", 1280, 720, 72],
      ["1080p30 / 1080p60 (1920×1080, q72)", 1920, 1080, 72],
      ["1440p30 (2560×1440, q90)", 2560, 1440, 90],
    ] as const) {
      const jpeg = await jpegOf(w, h, q);
      const canvas = document.createElement("canvas");
      const ctx = canvas.getContext("2d", { alpha: false })!;
      const times: number[] = [];
      let seq = 0;
      const pump = new FramePump(async () => record(++seq, w, h, jpeg), {
        draw: async (j: Uint8Array, fw: number, fh: number) => {
          const t0 = performance.now();
          await drawJpeg(canvas, ctx, j, fw, fh);
          times.push(performance.now() - t0);
        },
        closed: () => undefined,
      });
      for (let i = 0; i < 120; i++) await pump.tick();
      out.push({ label, jpegKb: Math.round(jpeg.length / 1024), p50: pct(times, 0.5), p99: pct(times, 0.99), max: Math.max(...times) });
    }
    // Sound: a full 200 ms chunk (19 200 floats) parsed into a fresh buffer, 2000 times.
    const { parseChunkRecord } = await import("/media/screen/records.ts" as string);
    const chunk = new Uint8Array(12 + 19200 * 4);
    new DataView(chunk.buffer).setUint16(8, 2, true);
    const t0 = performance.now();
    for (let i = 0; i < 2000; i++) parseChunkRecord(chunk.buffer);
    const chunkUs = ((performance.now() - t0) / 2000) * 1000;
    return { frames: out, chunkUs };
  });
  for (const f of figures.frames as Figures[]) {
    console.log(`frame decode+draw ${f.label}: JPEG ${f.jpegKb} KB, p50 ${f.p50.toFixed(1)} ms, p99 ${f.p99.toFixed(1)} ms, max ${f.max.toFixed(1)} ms`);
  }
  console.log(`chunk parse, 200 ms of stereo (76 800 bytes): ${figures.chunkUs.toFixed(1)} µs`);
});
