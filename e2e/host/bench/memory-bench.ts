// Memory of the desktop client (a benchmark, not a test: it prints figures and never fails): the
// proportional set size of the host and every process of its web engine, idle after sign-in, then over
// five cycles of join → watch another member's share → share a window with its sound → stop → leave,
// measured while watching, while sharing and again after leaving (once the page's garbage is
// collected), with the page's count of peer connections, audio contexts and media elements still alive,
// to show whether anything grows; and a minute after the last call.
//
//   bash e2e/host/bench-run.sh bench/memory-bench.ts    (needs the host built by e2e/host/test.sh)
// KELVRA_BENCH_CYCLES sets the number of cycles (default 5), KELVRA_BENCH_HOLD_S the seconds of each
// phase in the call (default 10). KELVRA_BENCH_HOST_ENV="NAME=value NAME=value" adds variables to the
// host's environment alone (QTWEBENGINE_CHROMIUM_FLAGS can hold no spaces there: join flags with
// commas where the engine allows); KELVRA_BENCH_DETAIL=1 prints where each process's memory lies;
// KELVRA_BENCH_CANVAS=1 takes the share's canvas path, KELVRA_BENCH_NO_SOUND=1 shares the window without
// its sound (to tell which part of the share holds memory); KELVRA_BENCH_TRIM=1 trims every process's
// allocator from outside (needs gdb) and sends the engine a memory-pressure notification after each
// cycle; KELVRA_BENCH_SMAPS=dir saves every process's mappings at each reading and
// KELVRA_BENCH_SNAPSHOT=file the page's heap snapshot after the first cycle.
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { loadavg } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import type { Page as BrowserPage } from "playwright-core";
import { benchHostEnv, Host, processTree, waitFor, type Page } from "../lib/host.ts";
import { closePicker, openPicker, ShareWindow, shareWindow, stopRow } from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { browserParticipant, joinVoiceInBrowser, joinVoiceInHost, launchBrowserWithMicrophone, seedCommunity, serveBuiltUi, startVoiceStack, TONE_SETTINGS, toneWav, type Member } from "../lib/voice.ts";

const CYCLES = Number(process.env.KELVRA_BENCH_CYCLES ?? 5);
const HOLD_S = Number(process.env.KELVRA_BENCH_HOLD_S ?? 10);
const CHANNEL = "память";
const STAGE_VIDEO = '[data-testid="stage-main"] video';

/**
 * PSS in MiB by process kind: the host, and the web engine's processes by their --type=; and its anonymous part
 * (the file-backed part is shared with every other copy of the engine running on the machine, so it shrinks
 * while other programs of the engine run).
 */
function pss(root: number): { total: number; anon: number; parts: Map<string, number>; detail: string; root: number } {
  const parts = new Map<string, number>();
  let total = 0;
  let anon = 0;
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const kb = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      anon += Number(/^Pss_Anon:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0) / 1024;
      // The web engine's processes rewrite their command line into one line (no NUL between arguments).
      const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "))?.[1];
      const kind = pid === root ? "host" : `${readFileSync(`/proc/${pid}/comm`, "utf8").trim()}${type ? ` ${type}` : ""}`;
      parts.set(kind, (parts.get(kind) ?? 0) + kb / 1024);
      total += kb / 1024;
    } catch {
      // gone
    }
  }
  return { total, anon, parts, detail: detail(root), root };
}

/**
 * With KELVRA_BENCH_DETAIL=1: where a process's PSS lies — the main heap, other anonymous memory (the
 * allocator's other arenas, thread stacks, the engine's own allocators) and mapped files.
 */
function detail(root: number): string {
  if (process.env.KELVRA_BENCH_DETAIL !== "1") return "";
  const out: string[] = [];
  for (const pid of processTree(root)) {
    try {
      const sums = { heap: 0, anon: 0, file: 0 };
      let name = "";
      for (const row of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
        const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(row);
        if (head) name = head[1] ?? "";
        const kb = /^Pss:\s+(\d+) kB/.exec(row);
        if (!kb) continue;
        const key = name === "[heap]" ? "heap" : name === "" || name.startsWith("[") || name.startsWith("/memfd:") || name.startsWith("/dev/shm") ? "anon" : "file";
        sums[key] += Number(kb[1]) / 1024;
      }
      const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "))?.[1] ?? "host";
      out.push(`${type}: heap ${sums.heap.toFixed(0)} anon ${sums.anon.toFixed(0)} file ${sums.file.toFixed(0)}`);
    } catch {
      // gone
    }
  }
  return out.join("; ");
}

async function collectGarbage(page: Page): Promise<void> {
  await page.send("HeapProfiler.enable");
  await page.send("HeapProfiler.collectGarbage");
  await page.send("HeapProfiler.disable");
}

/** The page's JavaScript heap: used / held, in MiB. */
const jsHeap = async (page: Page) => {
  const { usedSize, totalSize } = await page.send<{ usedSize: number; totalSize: number }>("Runtime.getHeapUsage");
  return `${(usedSize / 1048576).toFixed(1)} / ${(totalSize / 1048576).toFixed(1)}`;
};

/** Keeps a weak reference to every peer connection and audio context the page makes from now on. */
const WATCH_OBJECTS = `(() => {
  if (window.__memWatch) return;
  const refs = { pc: [], ctx: [] };
  window.__memWatch = refs;
  const NativePc = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePc { constructor(...a) { super(...a); refs.pc.push(new WeakRef(this)); } };
  const NativeCtx = window.AudioContext;
  window.AudioContext = class extends NativeCtx { constructor(...a) { super(...a); refs.ctx.push(new WeakRef(this)); this.__made = new Error().stack; } };
})()`;

/** What of those is still alive (reachable), and what is still open; media elements in the document. */
const LIVE_OBJECTS = `(() => {
  const w = window.__memWatch;
  const alive = (list) => list.map((r) => r.deref()).filter(Boolean);
  const pcs = alive(w.pc), ctxs = alive(w.ctx);
  return "peer connections " + pcs.length + " (" + pcs.filter((p) => p.connectionState !== "closed").length + " open), " +
    "audio contexts " + ctxs.length + " (" + ctxs.filter((c) => c.state !== "closed").length + " open), " +
    "media elements " + document.querySelectorAll("audio, video").length;
})()`;

/** Where the audio contexts still alive were made (with KELVRA_BENCH_DETAIL=1). */
const LIVE_CONTEXT_STACKS = `(() => window.__memWatch.ctx.map((r) => r.deref()).filter(Boolean).map((c) => c.state + " " + c.__made.split("\\n").slice(2, 6).join(" < ")))()`;

/** With KELVRA_BENCH_SMAPS=dir: every process's smaps saved there at each measurement, to compare mappings. */
function saveSmaps(root: number, label: string): void {
  const dir = process.env.KELVRA_BENCH_SMAPS;
  if (!dir) return;
  for (const pid of processTree(root)) {
    try {
      const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "))?.[1] ?? "host";
      writeFileSync(join(dir, `${label.replaceAll(/[^a-z0-9]+/gi, "-")}.${type}.${pid}.smaps`), readFileSync(`/proc/${pid}/smaps`));
    } catch {
      // gone
    }
  }
}

/** With KELVRA_BENCH_SNAPSHOT=file: the page's heap snapshot after the first cycle, over a DevTools connection of its own. */
async function saveHeapSnapshot(host: Host, file: string): Promise<void> {
  const target = (await host.targets()).find((t) => t.url.includes("kelvra://app/index.html"));
  if (!target) return;
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve) => ws.addEventListener("open", resolve));
  const chunks: string[] = [];
  const done = new Promise<void>((resolve) =>
    ws.addEventListener("message", (ev) => {
      const m = JSON.parse(String(ev.data)) as { id?: number; method?: string; params?: { chunk: string } };
      if (m.method === "HeapProfiler.addHeapSnapshotChunk" && m.params) chunks.push(m.params.chunk);
      if (m.id === 2) resolve();
    }),
  );
  ws.send(JSON.stringify({ id: 1, method: "HeapProfiler.enable" }));
  ws.send(JSON.stringify({ id: 2, method: "HeapProfiler.takeHeapSnapshot", params: { reportProgress: false } }));
  await done;
  ws.close();
  writeFileSync(file, chunks.join(""));
}

function line(label: string, m: { total: number; anon: number; parts: Map<string, number>; detail?: string; root?: number }, heap: string, extra = ""): void {
  const parts = [...m.parts].map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");
  console.log(`${label.padEnd(28)} ${m.total.toFixed(0).padStart(5)} MiB, anonymous ${m.anon.toFixed(0).padStart(4)}  (${parts}; JS heap ${heap} MiB)${extra ? `  [${extra}]` : ""}`);
  if (m.detail) console.log(`${"".padEnd(28)} ${m.detail}`);
  if (m.root !== undefined) saveSmaps(m.root, label);
}

const webShareButton = (web: BrowserPage) => web.getByRole("button", { name: "Демонстрация экрана" });

const [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
const browser = await launchBrowserWithMicrophone(toneWav(300));
const hostEnv = benchHostEnv();
const host = new Host([], { env: hostEnv });
let win: ShareWindow | undefined;
try {
  const [hostMember, webMember] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser"])) as [Member, Member];
  const web = await browserParticipant(browser, ui.url, stack.url, webMember);
  await joinVoiceInBrowser(web, CHANNEL);
  const page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);
  const pid = host.proc.pid!;
  await sleep(5000);
  await collectGarbage(page);
  await page.eval(WATCH_OBJECTS);
  if (process.env.KELVRA_BENCH_CANVAS === "1") await page.eval("delete window.MediaStreamTrackGenerator");
  console.log(
    `client memory (PSS of the host and its web engine's processes), ${CYCLES} cycles of a call: ${HOLD_S} s watching another member's screen, ${HOLD_S} s sharing a window with its sound`,
  );
  if (Object.keys(hostEnv).length) console.log(`host environment: ${process.env.KELVRA_BENCH_HOST_ENV}`);
  line("idle after sign-in", pss(pid), await jsHeap(page));
  await sleep(25_000);
  await collectGarbage(page);
  line("idle, 30 s after sign-in", pss(pid), await jsHeap(page));
  win = await ShareWindow.open("memory window", 440, { width: 1280, height: 720 }, true);
  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    await joinVoiceInHost(page, CHANNEL);
    // The browser member shares (its engine's fake screen), and the host shows it on its stage.
    await webShareButton(web).click();
    await waitFor("the other member's screen on the host's stage", () => page.eval<boolean>(`(document.querySelector('${STAGE_VIDEO}')?.videoWidth ?? 0) > 0`), 30_000);
    await sleep(HOLD_S * 1000);
    line(`cycle ${cycle}: watching a share`, pss(pid), await jsHeap(page));
    await webShareButton(web).click();
    await waitFor("the other member's share gone from the host", () => page.eval<boolean>(`!document.querySelector('${STAGE_VIDEO}')`), 15_000);
    const id = await shareWindow(page, win, process.env.KELVRA_BENCH_NO_SOUND !== "1");
    await sleep(HOLD_S * 1000);
    line(`cycle ${cycle}: sharing`, pss(pid), await jsHeap(page));
    await openPicker(page, "Окна");
    await stopRow(page, id);
    await closePicker(page);
    await page.eval(`document.querySelector('button[aria-label="Завершить вызов"]').click()`);
    await waitFor("the call ended", () => page.eval<boolean>(`!document.querySelector('button[aria-label="Завершить вызов"]')`), 15_000);
    await sleep(5000);
    await collectGarbage(page);
    await sleep(1000);
    line(`cycle ${cycle}: after leaving`, pss(pid), await jsHeap(page), await page.eval<string>(LIVE_OBJECTS));
    if (process.env.KELVRA_BENCH_DETAIL === "1") {
      for (const made of await page.eval<string[]>(LIVE_CONTEXT_STACKS)) console.log(`  audio context ${made}`);
    }
    if (process.env.KELVRA_BENCH_SNAPSHOT && cycle === 1) await saveHeapSnapshot(host, process.env.KELVRA_BENCH_SNAPSHOT);
    if (process.env.KELVRA_BENCH_TRIM === "1") {
      // What the allocator would give back if asked: every process of the tree trimmed from outside.
      for (const p of processTree(pid)) spawnSync("gdb", ["-p", String(p), "-batch", "-ex", "call (int) malloc_trim(0)"], { stdio: "ignore" });
      line(`cycle ${cycle}: all trimmed`, pss(pid), await jsHeap(page));
      // And what the engine's own caches and allocators let go of under memory pressure.
      await page.send("Memory.simulatePressureNotification", { level: "critical" });
      await sleep(2000);
      line(`cycle ${cycle}: memory pressure`, pss(pid), await jsHeap(page));
    }
  }
  await sleep(60_000 - 6000);
  await collectGarbage(page);
  line("a minute after the last call", pss(pid), await jsHeap(page), await page.eval<string>(LIVE_OBJECTS));
  console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
} finally {
  await win?.stop();
  await host.stop();
  await browser.close();
  await Promise.all([ui.stop(), stack.stop()]);
}
