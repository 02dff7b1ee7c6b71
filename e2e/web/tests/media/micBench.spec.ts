// Microphone pipeline benchmark (not a test): CPU of all of Chromium's processes while the pipeline
// runs on the fake microphone, with noise mode "off" and "enhanced", against the same page idle, and
// where that CPU goes (by process type and thread). Run with
//   KELVRA_BENCH=1 npx playwright test tests/media/micBench.spec.ts
// from e2e/web (KELVRA_BENCH_ROUNDS=n repeats the off/enhanced pair; default 2). Figures are recorded
// in ui/media/BENCHMARKS.md.
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import type { Page } from "@playwright/test";
import { test } from "../../fixtures";

test.skip(!process.env.KELVRA_BENCH, "benchmarks run only with KELVRA_BENCH=1");
test.setTimeout(15 * 60_000);

const TICKS_PER_SEC = 100;
const WINDOW_MS = 20_000;
const ROUNDS = Number(process.env.KELVRA_BENCH_ROUNDS ?? 2);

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

function statTicks(path: string): number {
  const stat = readFileSync(path, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

/** utime + stime, in ticks, of every thread of every Chromium process below this test worker, keyed "process type/thread name". */
function chromiumTicks(): Map<string, number> {
  const tree = children();
  const out = new Map<string, number>();
  const visit = (pid: number) => {
    for (const child of tree.get(pid) ?? []) {
      try {
        const comm = readFileSync(`/proc/${child}/comm`, "utf8");
        if (/chrom/i.test(comm)) {
          const cmd = readFileSync(`/proc/${child}/cmdline`, "utf8");
          const type = /--type=([a-z-]+)/.exec(cmd)?.[1] ?? "browser";
          const kind = type === "utility" ? (/--utility-sub-type=[\w]+\.mojom\.(\w+)/.exec(cmd)?.[1] ?? "utility") : type;
          for (const tid of readdirSync(`/proc/${child}/task`)) {
            try {
              const name = readFileSync(`/proc/${child}/task/${tid}/comm`, "utf8").trim().replace(/\d+$/, "");
              const key = `${kind}/${name}`;
              out.set(key, (out.get(key) ?? 0) + statTicks(`/proc/${child}/task/${tid}/stat`));
            } catch {
              // thread gone meanwhile
            }
          }
        }
      } catch {
        // gone meanwhile
      }
      visit(child);
    }
  };
  visit(process.pid);
  return out;
}

interface Sample {
  percent: number;
  byThread: Map<string, number>;
}

async function cpuSample(): Promise<Sample> {
  const before = chromiumTicks();
  await new Promise((r) => setTimeout(r, WINDOW_MS));
  const after = chromiumTicks();
  const toPercent = (ticks: number) => (ticks / TICKS_PER_SEC / (WINDOW_MS / 1000)) * 100;
  const byThread = new Map<string, number>();
  let total = 0;
  for (const [key, t] of after) {
    const d = t - (before.get(key) ?? 0);
    if (d <= 0) continue;
    total += d;
    byThread.set(key, toPercent(d));
  }
  return { percent: toPercent(total), byThread };
}

function describe(label: string, s: Sample, idle?: Sample): string {
  const above = idle ? ` (${(s.percent - idle.percent).toFixed(1)} above idle)` : "";
  const top = [...s.byThread]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8)
    .map(([k, v]) => `${k} ${v.toFixed(1)}`)
    .join(", ");
  return `${label}: ${s.percent.toFixed(1)} % of one core${above}; load ${loadavg()[0]!.toFixed(1)}\n    ${top}`;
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
  const idle = await cpuSample();
  console.log(describe("idle page", idle));
  for (let round = 0; round < ROUNDS; round++) {
    for (const mode of ["off", "enhanced"]) {
      await startPipeline(page, mode);
      await page.waitForTimeout(2000);
      console.log(describe(`noise mode ${mode}`, await cpuSample(), idle));
      await stopPipeline(page);
    }
  }
});

// Joining a call plays a cue, so the cues' audio context exists throughout every call; what it costs
// once the cue has finished counts towards the call.
test("CPU of the page after an event cue has played", async ({ openApp }) => {
  const page = await openApp();
  await page.waitForTimeout(3000);
  const idle = await cpuSample();
  console.log(describe("idle page", idle));
  await page.evaluate(async () => {
    const modulePath = "/core/sounds.ts";
    const mod = (await import(/* @vite-ignore */ modulePath)) as { playCue(name: string): void };
    mod.playCue("self-join");
  });
  await page.waitForTimeout(2000);
  console.log(describe("after the cue", await cpuSample(), idle));
});
