// Microphone pipeline benchmark (not a test): CPU of all of Chromium's processes while the pipeline
// runs on the fake microphone, with noise mode "off" and "enhanced", against the same page idle. Run with
//   KELVRA_BENCH=1 npx playwright test tests/media/micBench.spec.ts
// from e2e/web. Figures are recorded in ui/media/BENCHMARKS.md.
import { readdirSync, readFileSync } from "node:fs";
import type { Page } from "@playwright/test";
import { test } from "../../fixtures";

test.skip(!process.env.KELVRA_BENCH, "benchmarks run only with KELVRA_BENCH=1");
test.setTimeout(5 * 60_000);

const TICKS_PER_SEC = 100;
const WINDOW_MS = 20_000;

function children(): Map<number, number[]> {
  const tree = new Map<number, number[]>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      tree.set(ppid, [...(tree.get(ppid) ?? []), Number(name)]);
    } catch {
      // gone meanwhile
    }
  }
  return tree;
}

/** utime + stime, in ticks, of every Chromium process below this test worker. */
function chromiumTicks(): number {
  const tree = children();
  let ticks = 0;
  const visit = (pid: number) => {
    for (const child of tree.get(pid) ?? []) {
      try {
        const comm = readFileSync(`/proc/${child}/comm`, "utf8");
        if (/chrom/i.test(comm)) {
          const stat = readFileSync(`/proc/${child}/stat`, "utf8");
          const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          ticks += Number(fields[11]) + Number(fields[12]);
        }
      } catch {
        // gone meanwhile
      }
      visit(child);
    }
  };
  visit(process.pid);
  return ticks;
}

async function cpuPercent(): Promise<number> {
  const before = chromiumTicks();
  await new Promise((r) => setTimeout(r, WINDOW_MS));
  return ((chromiumTicks() - before) / TICKS_PER_SEC / (WINDOW_MS / 1000)) * 100;
}

async function startPipeline(page: Page, noiseMode: string): Promise<void> {
  await page.evaluate(async (mode) => {
    const modulePath = "/media/mic/micPipeline.ts";
    const mod = (await import(/* @vite-ignore */ modulePath)) as {
      MicPipeline: new (auto: () => boolean) => { start(o: Record<string, unknown>): Promise<MediaStreamTrack>; stop(): Promise<void> };
    };
    const mic = new mod.MicPipeline(() => true);
    (window as unknown as { benchMic: typeof mic }).benchMic = mic;
    await mic.start({ noiseMode: mode, inputMode: "vad", echoCancellation: true, autoGain: true });
  }, noiseMode);
}

async function stopPipeline(page: Page): Promise<void> {
  await page.evaluate(() => (window as unknown as { benchMic: { stop(): Promise<void> } }).benchMic.stop());
}

test("renderer CPU of the microphone pipeline: off vs enhanced", async ({ openApp }) => {
  const page = await openApp();
  await page.waitForTimeout(3000);
  const figures: string[] = [];
  const idle = await cpuPercent();
  figures.push(`idle page: ${idle.toFixed(1)} % of one core`);
  for (const mode of ["off", "enhanced", "off", "enhanced"]) {
    await startPipeline(page, mode);
    await page.waitForTimeout(2000);
    const busy = await cpuPercent();
    figures.push(`noise mode ${mode}: ${busy.toFixed(1)} % (${(busy - idle).toFixed(1)} above idle)`);
    await stopPipeline(page);
  }
  console.log(figures.join("\n"));
});
