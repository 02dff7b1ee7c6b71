// Screen sharing from the real host, measured (a benchmark, not a test: it prints figures and never
// fails on timing). One window covering the screen is shared with its sound at the default preset
// (1080p30) into the real LiveKit server and watched by a browser on the same machine.
//
// Glass to glass: the window paints a frame counter along its bottom edge every 16 ms and prints when
// each value was drawn; the browser reads the counter back from every decoded frame of the stage's
// video (requestVideoFrameCallback) and notes the wall-clock time. Latency = seen − drawn, per counter
// value first seen. CPU: user + system time of the host and all its processes (the web engine's
// renderer, GPU and utility processes) over the measuring window, from /proc.
//
// Where the frames go: over the same window, the host's own count of captured and encoded frames
// (the frame slot's sequence), the sender's WebRTC statistics (frames the track's source delivered,
// encoded and sent, encode time per frame, the encoder and its quality limitation) and the viewer's
// (received, decoded, dropped, decode time per frame), so a run shows which stage limits the rate.
// KELVRA_BENCH_CANVAS=1 takes the share's canvas path (as on an engine without track generators).
//
// KELVRA_BENCH_PORTAL=1 (in the Wayland test session, e2e/host/bench-share-wayland.sh): the window is
// chosen in the desktop portal's dialog, and the test portal backend hands over a PipeWire stream of
// the same counter picture at 30 frames a second, logging when it handed each frame over; it is
// shared without sound (the test backend's window belongs to no application).
//
// Run through e2e/host/bench-share.sh (needs the host built by e2e/host/test.sh).
import { chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, processTree, waitFor } from "../lib/host.ts";
import { closePicker, counterCells, openPicker, pickerRows, pictureExpression, ShareWindow, shareRow, shareWindow } from "../lib/share.ts";
import { testPortal } from "../lib/wayland.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { browserParticipant, joinVoiceInBrowser, joinVoiceInHost, launchBrowserWithMicrophone, seedCommunity, serveBuiltUi, startVoiceStack, TONE_SETTINGS, toneWav, type Member } from "../lib/voice.ts";

const SECONDS = Number(process.env.KELVRA_BENCH_SECONDS ?? 30);
const SIZE = { width: 1920, height: 1080 };
const CHANNEL = "замер";
const STAGE_VIDEO = '[data-testid="stage-main"] video';
const PORTAL = process.env.KELVRA_BENCH_PORTAL === "1";

/** What the benchmark needs of the shared picture: when each counter value was drawn. */
interface CounterSource {
  drawnAt: Map<number, number>;
  stop(): Promise<void>;
}

/** The test portal backend's counter picture, chosen in the system's dialog from the picker; its source id. */
async function sharePortalCounter(page: Awaited<ReturnType<typeof pointAtServer>>): Promise<[number, CounterSource]> {
  const log = join(tmpdir(), `kelvra-counter-${process.pid}.log`);
  writeFileSync(log, "");
  chmodSync(log, 0o666); // the backend runs as the session's user
  testPortal("ChooseCounter", `'${log}'`);
  await openPicker(page, "Экраны");
  await waitFor("the system dialog's button", () => page.eval<boolean>(`!!document.querySelector('[data-testid="system-picker"]')`));
  await page.eval(`document.querySelector('[data-testid="system-picker"]').click()`);
  const id = (await waitFor("the chosen window's row", async () => (await pickerRows(page, "Окно"))[0], 15_000)) as number;
  await shareRow(page, id, false);
  await closePicker(page);
  const drawnAt = new Map<number, number>();
  return [id, {
    get drawnAt() {
      // Read when asked: every frame handed over so far (a value seen again later is a wrap-around).
      drawnAt.clear();
      for (const line of readFileSync(log, "utf8").split("\n")) {
        const [n, ms] = line.split(" ").map(Number);
        if (n !== undefined && ms !== undefined && !Number.isNaN(ms) && !drawnAt.has(n)) drawnAt.set(n, ms);
      }
      return drawnAt;
    },
    async stop() {
      testPortal("Revoke");
      rmSync(log, { force: true });
    },
  }];
}

function ticksOf(pid: number): number {
  // Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

/** CPU ticks per process kind: "host" for the host itself, else the command name and the web engine's --type= (renderer, gpu-process, utility...). */
function cpuTicks(pids: number[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const pid of pids) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const type = argv.find((a) => a.startsWith("--type="))?.slice(7);
      const kind = pid === pids[0] ? "host" : `${readFileSync(`/proc/${pid}/comm`, "utf8").trim()}${type ? ` ${type}` : ""}`;
      out.set(kind, (out.get(kind) ?? 0) + ticksOf(pid));
    } catch {
      // gone
    }
  }
  return out;
}

/** Wraps the page's RTCPeerConnection so the benchmark can read every connection's statistics. */
const RECORD_PEER_CONNECTIONS = `(() => {
  if (window.__pcs) return;
  const Native = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.__pcs.push(this); }
  };
})()`;

/** The video rows of every connection's statistics, by kind of row. */
const VIDEO_STATS = `(async () => {
  const rows = [];
  for (const pc of window.__pcs ?? []) {
    if (pc.connectionState === "closed") continue;
    (await pc.getStats()).forEach((s) => {
      if (s.kind === "video" && ["media-source", "outbound-rtp", "inbound-rtp"].includes(s.type)) rows.push(s);
    });
  }
  return rows;
})()`;

type StatRow = Record<string, number | string | undefined> & { type: string; id: string };

/** The change of a counter summed over the rows of one type, between two readings. */
function delta(before: StatRow[], after: StatRow[], type: string, field: string): number {
  const sum = (rows: StatRow[]) => rows.filter((r) => r.type === type).reduce((a, r) => a + Number(r[field] ?? 0), 0);
  return sum(after) - sum(before);
}

const lastOf = (rows: StatRow[], type: string, field: string): string => String(rows.find((r) => r.type === type && r[field] !== undefined)?.[field] ?? "?");

/** The host's frame slot sequence of source `id`: frames captured and encoded so far. */
const hostFrameSeq = (id: number) => `new Promise((resolve) => {
  const xhr = new XMLHttpRequest();
  xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "screen_frame");
  xhr.responseType = "arraybuffer";
  xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify({ id: ${id}, since: 0 })));
  xhr.onload = () => resolve(xhr.response.byteLength >= 4 ? new DataView(xhr.response).getUint32(0, true) : -1);
  xhr.onerror = () => resolve(-1);
  xhr.send();
})`;

const pct = (xs: number[], p: number) => xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))] ?? NaN;

const [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
const browser = await launchBrowserWithMicrophone(toneWav(200));
const host = new Host([]);
let win: CounterSource | undefined;
try {
  const [hostMember, webMember] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser"])) as [Member, Member];
  const web = await browserParticipant(browser, ui.url, stack.url, webMember);
  await web.evaluate(RECORD_PEER_CONNECTIONS);
  await joinVoiceInBrowser(web, CHANNEL);
  const page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);
  await page.eval(RECORD_PEER_CONNECTIONS);
  if (process.env.KELVRA_BENCH_CANVAS === "1") await page.eval("delete window.MediaStreamTrackGenerator");
  await joinVoiceInHost(page, CHANNEL);

  let shareId: number;
  if (PORTAL) {
    [shareId, win] = await sharePortalCounter(page);
  } else {
    const shared = await ShareWindow.open("latency window", 440, SIZE, true);
    win = shared;
    shareId = await shareWindow(page, shared, true);
  }
  await waitFor("a picture on the viewer's stage", () => web.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5]])), 30_000);

  // The counter's cells, read from a 16-pixel-high strip of each decoded frame.
  const cells = counterCells(SIZE);
  await web.evaluate(`(() => {
    const v = document.querySelector(${JSON.stringify(STAGE_VIDEO)});
    const c = document.createElement('canvas');
    c.width = 320; c.height = 16;
    const g = c.getContext('2d', { willReadFrequently: true });
    const cells = ${JSON.stringify(cells)};
    window.__seen = [];
    window.__frameSizes = new Set();
    const onFrame = () => {
      const w = v.videoWidth, h = v.videoHeight;
      window.__frameSizes.add(w + 'x' + h);
      const y = cells[0][1] * h;
      g.drawImage(v, 0, y - 4, w, 8, 0, 0, 320, 16);
      const d = g.getImageData(0, 8, 320, 1).data;
      let n = 0;
      cells.forEach(([fx], b) => {
        const i = Math.floor(fx * 320) * 4;
        if (d[i] + d[i + 1] + d[i + 2] > 384) n |= 1 << b;
      });
      window.__seen.push([n, Date.now()]);
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  })()`);
  await sleep(2000); // settle after the start

  const pids = processTree(host.proc.pid!);
  const t0 = Date.now();
  const ticks0 = cpuTicks(pids);
  const [sent0, got0, seq0] = [await page.eval<StatRow[]>(VIDEO_STATS), (await web.evaluate(VIDEO_STATS)) as StatRow[], await page.eval<number>(hostFrameSeq(shareId))];
  await web.evaluate("window.__seen = []");
  await sleep(SECONDS * 1000);
  const ticks1 = cpuTicks(pids);
  const [sent1, got1, seq1] = [await page.eval<StatRow[]>(VIDEO_STATS), (await web.evaluate(VIDEO_STATS)) as StatRow[], await page.eval<number>(hostFrameSeq(shareId))];
  const elapsed = (Date.now() - t0) / 1000;
  const seen = (await web.evaluate("window.__seen")) as [number, number][];
  const sizes = (await web.evaluate("[...window.__frameSizes]")) as string[];

  const latencies: number[] = [];
  const firstSeen = new Map<number, number>();
  for (const [n, at] of seen) if (!firstSeen.has(n)) firstSeen.set(n, at);
  const drawnAt = win.drawnAt;
  for (const [n, at] of firstSeen) {
    const drawn = drawnAt.get(n);
    if (drawn !== undefined && at >= drawn && at - drawn < 5000) latencies.push(at - drawn);
  }
  latencies.sort((a, b) => a - b);
  const fps = seen.length / elapsed;
  const rate = (n: number) => `${n} (${(n / elapsed).toFixed(1)}/s)`;
  const perFrame = (seconds: number, frames: number) => (frames > 0 ? `${((seconds * 1000) / frames).toFixed(1)} ms` : "?");
  const path = process.env.KELVRA_BENCH_CANVAS === "1" ? "canvas" : "track generator";
  const what = PORTAL ? "a portal window (PipeWire), without sound" : "window with sound";
  console.log(`screen share, 1080p30 preset, ${what} ${SIZE.width}×${SIZE.height}, ${elapsed.toFixed(0)} s, ${path} path`);
  console.log(`host: frames captured and encoded ${rate(seq1 - seq0)}`);
  const encoded = delta(sent0, sent1, "outbound-rtp", "framesEncoded");
  console.log(
    `sender: source frames ${rate(delta(sent0, sent1, "media-source", "frames"))}, encoded ${rate(encoded)}, sent ${rate(delta(sent0, sent1, "outbound-rtp", "framesSent"))}, ` +
      `encode ${perFrame(delta(sent0, sent1, "outbound-rtp", "totalEncodeTime"), encoded)}/frame (${lastOf(sent1, "outbound-rtp", "encoderImplementation")}, ${lastOf(sent1, "outbound-rtp", "frameWidth")}×${lastOf(sent1, "outbound-rtp", "frameHeight")}), ` +
      `quality limitation ${lastOf(sent1, "outbound-rtp", "qualityLimitationReason")}`,
  );
  const decoded = delta(got0, got1, "inbound-rtp", "framesDecoded");
  console.log(
    `viewer: received ${rate(delta(got0, got1, "inbound-rtp", "framesReceived"))}, decoded ${rate(decoded)}, dropped ${delta(got0, got1, "inbound-rtp", "framesDropped")}, ` +
      `decode ${perFrame(delta(got0, got1, "inbound-rtp", "totalDecodeTime"), decoded)}/frame (${lastOf(got1, "inbound-rtp", "decoderImplementation")})`,
  );
  console.log(`decoded frames at the viewer: ${seen.length} (${fps.toFixed(1)} fps), sizes ${sizes.join(", ")}`);
  console.log(`glass to glass over ${latencies.length} frames: p50 ${pct(latencies, 50)} ms, p95 ${pct(latencies, 95)} ms, min ${latencies[0]} ms, max ${latencies.at(-1)} ms (${firstSeen.size - latencies.length} unreadable)`);
  const cores = (kind: string) => ((ticks1.get(kind) ?? 0) - (ticks0.get(kind) ?? 0)) / 100 / elapsed;
  const total = [...ticks1.keys()].reduce((sum, kind) => sum + cores(kind), 0);
  const parts = [...ticks1.keys()].map((kind) => `${kind} ${cores(kind).toFixed(2)}`).join(", ");
  console.log(`sharing side CPU (host + ${pids.length - 1} child processes): ${total.toFixed(2)} cores (${parts})`);
  console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
} finally {
  await win?.stop();
  await host.stop();
  await browser.close();
  await Promise.all([ui.stop(), stack.stop()]);
}
