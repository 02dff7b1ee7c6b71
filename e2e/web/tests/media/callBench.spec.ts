// Call benchmark (not a test): mouth-to-ear latency and CPU of a two-person call on loopback through
// the real LiveKit server. Run with
//   KELVRA_BENCH=1 npx playwright test tests/media/callBench.spec.ts
// from e2e/web. Figures are recorded in ui/media/BENCHMARKS.md.
//
// Latency: the sender's fake microphone plays 100 ms tone bursts every 600 ms. The sender watches its
// own published track (the gate's output) and the receiver the track it receives, each with an
// AnalyserNode polled every few milliseconds; a loud sample after 200 ms of quiet is an onset, dated
// on the machine's wall clock from its position in the analyser's buffer. Latency = receiver onset −
// sender onset, paired burst by burst.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { readdirSync, readFileSync } from "node:fs";
import { expect, test, type Browser, type Page } from "@playwright/test";
import { joinVoice, signedInMember, type CallMember } from "../../fixtures/callMembers";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.skip(!process.env.KELVRA_BENCH, "benchmarks run only with KELVRA_BENCH=1");
test.setTimeout(15 * 60_000);

const BURST_PERIOD_MS = 600;
const MEASURE_MS = 45_000;
const CPU_WINDOW_MS = 20_000;
const TICKS_PER_SEC = 100;

let server: VoiceServer;
let ui: UiServer;
const browsers: Browser[] = [];

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), server?.stop()]);
});

/** 100 ms bursts of 1 kHz every 600 ms, with digital silence between (sox). */
function burstWav(): string {
  const file = path.join(os.tmpdir(), "kelvra-bursts-600.wav");
  if (!fs.existsSync(file)) {
    execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", file, "synth", "0.1", "sine", "1000", "gain", "-6", "pad", "0", "0.5", "repeat", "199"]);
  }
  return file;
}

/** A new channel on the benchmark's server, which starts (with the UI) for the first test that asks. */
async function benchChannel(): Promise<{ api: ServerApi; admin: string; channel: string }> {
  if (!server) [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `bench-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  return { api, admin, channel };
}

async function person(api: ServerApi, admin: string, wav: string, channel: string, settings: Record<string, unknown> = {}): Promise<CallMember> {
  const browser = await launchWithMicrophone(wav);
  browsers.push(browser);
  const member = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "bench", settings);
  await joinVoice(member, channel);
  return member;
}

/**
 * Starts onset detection in the page on a stream found by `streamExpr` (evaluated in the page);
 * onsets collect in window.__onsets as wall-clock milliseconds.
 */
async function watchOnsets(page: Page, streamSource: "local" | string): Promise<void> {
  await page.evaluate(async (source) => {
    let stream: MediaStream;
    if (source === "local") {
      const modulePath = "/media/room/roomController.svelte.ts";
      const mod = (await import(/* @vite-ignore */ modulePath)) as {
        roomController: { mic: { track: MediaStreamTrack | null } };
      };
      const track = mod.roomController.mic.track;
      if (!track) throw new Error("no published microphone");
      stream = new MediaStream([track]);
    } else {
      const el = document.querySelector<HTMLMediaElement>(`[data-remote-audio="${source}"]`);
      if (!(el?.srcObject instanceof MediaStream)) throw new Error("no remote audio");
      stream = el.srcObject;
    }
    const ctx = new AudioContext({ latencyHint: "interactive" });
    await ctx.resume();
    const an = ctx.createAnalyser();
    an.fftSize = 2048;
    ctx.createMediaStreamSource(stream).connect(an);
    const buf = new Float32Array(an.fftSize);
    const w = window as unknown as { __onsets: number[]; __keep: unknown[] };
    w.__onsets = [];
    (w.__keep ??= []).push(ctx, an);
    let lastLoud = -Infinity;
    setInterval(() => {
      const now = performance.timeOrigin + performance.now();
      an.getFloatTimeDomainData(buf);
      const msPerSample = 1000 / ctx.sampleRate;
      for (let i = 0; i < buf.length; i++) {
        if (Math.abs(buf[i]!) < 0.05) continue;
        const t = now - (buf.length - 1 - i) * msPerSample;
        if (t - lastLoud > 200) w.__onsets.push(t);
        if (t > lastLoud) lastLoud = t;
      }
    }, 4);
  }, streamSource);
}

const onsets = (page: Page) => page.evaluate(() => (window as unknown as { __onsets: number[] }).__onsets.slice());

function percentile(sorted: number[], p: number): number {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i]!;
}

// ---- CPU of Chromium's processes, by process type --------------------------------------------------------

function processTree(): Map<number, number[]> {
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

/**
 * CPU ticks by process type ("browser", "renderer", "utility", "gpu-process", ...) of each launched browser;
 * with `byThread`, by process type and thread name ("renderer/Realtime AudioWorklet thread" ...).
 */
function ticksByBrowser(byThread = false): Map<string, number>[] {
  const tree = processTree();
  const browserPids: number[] = [];
  const findBrowsers = (pid: number) => {
    for (const child of tree.get(pid) ?? []) {
      let cmd = "";
      try {
        cmd = readFileSync(`/proc/${child}/cmdline`, "utf8");
      } catch {
        continue;
      }
      if (/chrom/i.test(cmd.split("\0")[0] ?? "") && !cmd.includes("--type=")) browserPids.push(child);
      else findBrowsers(child);
    }
  };
  findBrowsers(process.pid);
  browserPids.sort((a, b) => a - b);
  return browserPids.map((root) => {
    const out = new Map<string, number>();
    const visit = (pid: number) => {
      try {
        const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
        const type = /--type=([a-z-]+)/.exec(cmd)?.[1] ?? "browser";
        const kind = type === "utility" ? `utility:${/--utility-sub-type=([\w.]+)/.exec(cmd)?.[1] ?? "?"}` : type;
        const ticks = (statPath: string) => {
          const stat = readFileSync(statPath, "utf8");
          const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          return Number(f[11]) + Number(f[12]);
        };
        if (!byThread) out.set(kind, (out.get(kind) ?? 0) + ticks(`/proc/${pid}/stat`));
        else {
          for (const tid of readdirSync(`/proc/${pid}/task`)) {
            try {
              const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim().replace(/\d+$/, "");
              const key = `${kind.replace(/^utility:\w+\.mojom\./, "")}/${name}`;
              out.set(key, (out.get(key) ?? 0) + ticks(`/proc/${pid}/task/${tid}/stat`));
            } catch {
              // thread gone meanwhile
            }
          }
        }
      } catch {
        // gone meanwhile
      }
      for (const child of tree.get(pid) ?? []) visit(child);
    };
    visit(root);
    return out;
  });
}

test("call latency (mouth to ear) and CPU of a two-person call", async () => {
  test.setTimeout(15 * 60_000);
  const { api, admin, channel } = await benchChannel();

  // The talker keeps talking (a steady tone); the sender of the bursts is measured against it.
  const talker = await person(api, admin, toneWav(440, 120), channel);
  const sender = await person(api, admin, burstWav(), channel);
  await expect.poll(() => talker.page.locator(`[data-remote-audio="${sender.id}"]`).count(), { timeout: 30_000 }).toBe(1);

  await watchOnsets(sender.page, "local");
  await watchOnsets(talker.page, sender.id);
  await new Promise((r) => setTimeout(r, MEASURE_MS));
  const sent = await onsets(sender.page);
  const received = await onsets(talker.page);

  const latencies: number[] = [];
  for (const s of sent) {
    const r = received.find((t) => t > s - 20 && t < s + BURST_PERIOD_MS - 100);
    if (r !== undefined) latencies.push(r - s);
  }
  latencies.sort((a, b) => a - b);
  const lines = [
    `bursts sent ${sent.length}, received ${received.length}, paired ${latencies.length}`,
    `mouth-to-ear p50 ${percentile(latencies, 50).toFixed(1)} ms, p95 ${percentile(latencies, 95).toFixed(1)} ms, min ${latencies[0]?.toFixed(1)} ms, max ${latencies.at(-1)?.toFixed(1)} ms`,
  ];

  // CPU of each browser by process type over a window, both in the call and talking.
  const before = ticksByBrowser();
  await new Promise((r) => setTimeout(r, CPU_WINDOW_MS));
  const afterTicks = ticksByBrowser();
  ["talker (steady tone)", "sender (bursts)"].forEach((who, i) => {
    const a = before[i] ?? new Map<string, number>();
    const b = afterTicks[i] ?? new Map<string, number>();
    const parts = [...b.entries()].map(([kind, t]) => `${kind} ${(((t - (a.get(kind) ?? 0)) / TICKS_PER_SEC / (CPU_WINDOW_MS / 1000)) * 1000).toFixed(0)} ms/s`);
    lines.push(`${who}: ${parts.join(", ")}`);
  });
  console.log(lines.join("\n"));
  expect(latencies.length).toBeGreaterThanOrEqual(50);
});

// The call as users have it by default: noise mode "enhanced", echo cancellation and auto gain on, both
// talking; nothing measures inside the pages, so the CPU is the call's own. Split by thread.
test("CPU of a two-person call in noise mode enhanced, by thread", async () => {
  test.setTimeout(15 * 60_000);
  const { api, admin, channel } = await benchChannel();
  const settings = { noiseMode: "enhanced", echoCancellation: true, autoGain: true };
  const a = await person(api, admin, toneWav(440, 120), channel, settings);
  const b = await person(api, admin, toneWav(660, 120), channel, settings);
  await expect.poll(() => a.page.locator(`[data-remote-audio="${b.id}"]`).count(), { timeout: 30_000 }).toBe(1);
  await expect.poll(() => b.page.locator(`[data-remote-audio="${a.id}"]`).count(), { timeout: 30_000 }).toBe(1);
  await new Promise((r) => setTimeout(r, 3000));

  const before = ticksByBrowser(true);
  await new Promise((r) => setTimeout(r, CPU_WINDOW_MS));
  const after = ticksByBrowser(true);
  const lines = [`load average ${os.loadavg()[0]!.toFixed(1)}`];
  ["first (440 Hz)", "second (660 Hz)"].forEach((who, i) => {
    const was = before[i] ?? new Map<string, number>();
    const parts = [...(after[i] ?? new Map<string, number>())]
      .map(([k, t]) => [k, ((t - (was.get(k) ?? 0)) / TICKS_PER_SEC / (CPU_WINDOW_MS / 1000)) * 100] as const)
      .filter(([, pct]) => pct > 0);
    const total = parts.reduce((sum, [, pct]) => sum + pct, 0);
    const top = parts.sort((x, y) => y[1] - x[1]).slice(0, 12).map(([k, pct]) => `${k} ${pct.toFixed(1)}`);
    lines.push(`${who}: ${total.toFixed(1)} % of one core; ${top.join(", ")}`);
  });
  console.log(lines.join("\n"));
});
