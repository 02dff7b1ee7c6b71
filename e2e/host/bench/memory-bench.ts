// Memory of the desktop client (a benchmark, not a test: it prints figures and never fails): the
// proportional set size of the host and every process of its web engine, idle after sign-in, then over
// five cycles of join → share a window with its sound → stop → leave, each measured in the call and
// again after leaving (once the page's garbage is collected), to show whether anything grows.
//
// Run through e2e/host/bench-memory.sh (needs the host built by e2e/host/test.sh). KELVRA_BENCH_CYCLES
// sets the number of cycles (default 5), KELVRA_BENCH_HOLD_S the seconds in each call (default 10).
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, processTree, waitFor, type Page } from "../lib/host.ts";
import { closePicker, openPicker, ShareWindow, shareWindow, stopRow } from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { browserParticipant, joinVoiceInBrowser, joinVoiceInHost, launchBrowserWithMicrophone, seedCommunity, serveBuiltUi, startVoiceStack, TONE_SETTINGS, toneWav, type Member } from "../lib/voice.ts";

const CYCLES = Number(process.env.KELVRA_BENCH_CYCLES ?? 5);
const HOLD_S = Number(process.env.KELVRA_BENCH_HOLD_S ?? 10);
const CHANNEL = "память";

/** PSS in MiB by process kind: the host, and the web engine's processes by their --type=. */
function pss(root: number): { total: number; parts: Map<string, number> } {
  const parts = new Map<string, number>();
  let total = 0;
  for (const pid of processTree(root)) {
    try {
      const kb = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? 0);
      // The web engine's processes rewrite their command line into one line (no NUL between arguments).
      const type = /--type=(\S+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " "))?.[1];
      const kind = pid === root ? "host" : `${readFileSync(`/proc/${pid}/comm`, "utf8").trim()}${type ? ` ${type}` : ""}`;
      parts.set(kind, (parts.get(kind) ?? 0) + kb / 1024);
      total += kb / 1024;
    } catch {
      // gone
    }
  }
  return { total, parts };
}

async function collectGarbage(page: Page): Promise<void> {
  await page.send("HeapProfiler.enable");
  await page.send("HeapProfiler.collectGarbage");
  await page.send("HeapProfiler.disable");
}

const jsHeap = async (page: Page) => ((await page.send<{ usedSize: number }>("Runtime.getHeapUsage")).usedSize / 1048576).toFixed(1);

function line(label: string, m: { total: number; parts: Map<string, number> }, heap: string): void {
  const parts = [...m.parts].map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");
  console.log(`${label.padEnd(28)} ${m.total.toFixed(0).padStart(5)} MiB  (${parts}; JS heap ${heap} MiB)`);
}

const [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
const browser = await launchBrowserWithMicrophone(toneWav(300));
const host = new Host([]);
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
  console.log(`client memory (PSS of the host and its web engine's processes), ${CYCLES} cycles of ${HOLD_S} s in a call sharing a window with its sound`);
  line("idle after sign-in", pss(pid), await jsHeap(page));
  win = await ShareWindow.open("memory window", 440, { width: 1280, height: 720 }, true);
  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    await joinVoiceInHost(page, CHANNEL);
    const id = await shareWindow(page, win, true);
    await sleep(HOLD_S * 1000);
    line(`cycle ${cycle}: in the call`, pss(pid), await jsHeap(page));
    await openPicker(page, "Окна");
    await stopRow(page, id);
    await closePicker(page);
    await page.eval(`document.querySelector('button[aria-label="Завершить вызов"]').click()`);
    await waitFor("the call ended", () => page.eval<boolean>(`!document.querySelector('button[aria-label="Завершить вызов"]')`), 15_000);
    await sleep(5000);
    await collectGarbage(page);
    await sleep(1000);
    line(`cycle ${cycle}: after leaving`, pss(pid), await jsHeap(page));
  }
  await sleep(60_000 - 6000);
  await collectGarbage(page);
  line("a minute after the last call", pss(pid), await jsHeap(page));
  console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
} finally {
  await win?.stop();
  await host.stop();
  await browser.close();
  await Promise.all([ui.stop(), stack.stop()]);
}
