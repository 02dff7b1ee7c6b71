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
// The viewer's CPU (its browser's processes) is printed beside the sharing side's, so on a small machine
// the sharer's cost per frame stands apart from the viewer's.
//
// KELVRA_BENCH_VIEWER=count replaces the browser with a subscriber that does not decode
// (bench/count-subscriber, Go with LiveKit's server SDK, built on first use): it joins the call as a
// member of its own, takes only the share's video and counts frames, bytes, key frames and lost packets
// from RTP. Then no decoder runs beside the sharer, and there is no glass-to-glass figure (that needs
// the decoded picture).
//
// KELVRA_BENCH_ENCODING sets the share's encoding, as JSON with any of codec (vp8, vp9, h264, av1),
// contentHint (detail, text, motion), degradation (maintain-resolution, maintain-framerate, balanced),
// simulcast (true or false) and maxBitrate (bits a second; else the preset's); unset or empty, the
// product's defaults. Several, separated by ";", are measured one after another in the same session
// (the share stopped and started again for each).
//
// KELVRA_BENCH_TEXT=1 fills the shared window with lines of small text over the swapping quadrants,
// and after the measuring window compares a few of the viewer's decoded frames with the window's own
// pixels (PSNR of the luma, the counter's band left out).
//
// KELVRA_BENCH_PORTAL=1 (in the Wayland test session, e2e/host/bench-share-wayland.sh): the window is
// chosen in the desktop portal's dialog, and the test portal backend hands over a PipeWire stream of
// the same counter picture at 30 frames a second, logging when it handed each frame over; it is
// shared without sound (the test backend's window belongs to no application). One encoding a run.
//
// Per thread: the sharing side's busiest threads by name (the host names its own), so a run shows
// where the host's and the engine's CPU goes. KELVRA_BENCH_PERF=<file> also records the sharing
// side's call graphs (the host and the engine's processes) over the measuring window with perf
// (read with `perf report -i <file>`).
//
// KELVRA_BENCH_HOST_ENV="NAME=value NAME=value" adds variables to the host's environment alone (an
// engine or allocator setting tried in the sharer without changing the viewer).
//
// Run through e2e/host/bench-share.sh (needs the host built by e2e/host/test.sh).
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { loadavg, tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { benchHostEnv, Host, processTree, waitFor } from "../lib/host.ts";
import { closePicker, counterCells, openPicker, pickerRows, pictureExpression, publishedTrackNames, ShareWindow, shareRow, shareWindow, stopRow } from "../lib/share.ts";
import { testPortal } from "../lib/wayland.ts";
import { CountSubscriber, type CountSnapshot } from "./countSubscriber.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { browserParticipant, joinVoiceInBrowser, joinVoiceInHost, launchBrowserWithMicrophone, seedCommunity, serveBuiltUi, startVoiceStack, TONE_SETTINGS, toneWav, type Member } from "../lib/voice.ts";

const SECONDS = Number(process.env.KELVRA_BENCH_SECONDS ?? 30);
const TEXT = process.env.KELVRA_BENCH_TEXT === "1";
/** The encodings to measure one after another in the same session (";" between them; empty: the defaults). */
const ENCODINGS = (process.env.KELVRA_BENCH_ENCODING ?? "").split(";").map((e) => e.trim());
/** The host page's local storage entry that overrides the share's encoding (ui/media/screen/screenEncoding.ts). */
const SCREEN_ENCODING_KEY = "kelvra.dev.screenEncoding";
const QUALITY_FRAMES = 6;
const SIZE = { width: 1920, height: 1080 };
const CHANNEL = "замер";
const STAGE_VIDEO = '[data-testid="stage-main"] video';
const PORTAL = process.env.KELVRA_BENCH_PORTAL === "1";
/** Who watches: the browser (decodes, gives glass to glass) or the counting subscriber (no decoding). */
const VIEWER = process.env.KELVRA_BENCH_VIEWER || "browser";
if (VIEWER !== "browser" && VIEWER !== "count") throw new Error(`KELVRA_BENCH_VIEWER is "browser" or "count", not "${VIEWER}"`);
if (VIEWER === "count" && TEXT) throw new Error("the text page's picture quality needs the browser viewer's decoded frames");
const PERF = process.env.KELVRA_BENCH_PERF ?? "";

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

function ticksOf(pid: number, of?: number): number {
  // Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
  const stat = readFileSync(of === undefined ? `/proc/${pid}/stat` : `/proc/${of}/task/${pid}/stat`, "utf8");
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

/** CPU ticks per thread name of every process in pids ("host: main", "renderer: Compositor"...); threads of one name are summed. */
function threadTicks(pids: number[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const pid of pids) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const proc = pid === pids[0] ? "host" : (argv.find((a) => a.startsWith("--type="))?.slice(7) ?? readFileSync(`/proc/${pid}/comm`, "utf8").trim());
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
          const key = `${proc}: ${Number(tid) === pid ? "main" : name}`;
          out.set(key, (out.get(key) ?? 0) + ticksOf(Number(tid), pid));
        } catch {
          // gone
        }
      }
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

/** The page's frame pump counts (absent on a build without them). */
const PUMP_COUNTS = `(window.__kelvraPump ? { ...window.__kelvraPump } : null)`;

/** The video rows of every connection's statistics, by kind of row, with the codec's name on RTP rows. */
const VIDEO_STATS = `(async () => {
  const rows = [];
  for (const pc of window.__pcs ?? []) {
    if (pc.connectionState === "closed") continue;
    const report = await pc.getStats();
    report.forEach((s) => {
      if (s.kind === "video" && ["media-source", "outbound-rtp", "inbound-rtp"].includes(s.type)) {
        rows.push({ ...s, codec: s.codecId ? report.get(s.codecId)?.mimeType : undefined });
      }
    });
  }
  return rows;
})()`;

/** The viewer's decoded frame as RGBA pixels (base64), or null without a picture. */
const GRAB_FRAME = `(async () => {
  const v = document.querySelector(${JSON.stringify('[data-testid="stage-main"] video')});
  if (!v || !v.videoWidth) return null;
  const c = document.createElement("canvas");
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  g.drawImage(v, 0, 0);
  const blob = new Blob([g.getImageData(0, 0, c.width, c.height).data]);
  const url = await new Promise((done) => { const r = new FileReader(); r.onload = () => done(r.result); r.readAsDataURL(blob); });
  return { width: c.width, height: c.height, rgba: url.slice(url.indexOf(",") + 1) };
})()`;

/** Luma (BT.601) of interleaved pixels; `order` gives the byte offsets of red, green and blue. */
function luma(px: Buffer, count: number, stride: number, order: [number, number, number]): Float32Array {
  const y = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const o = i * stride;
    y[i] = 0.299 * px[o + order[0]]! + 0.587 * px[o + order[1]]! + 0.114 * px[o + order[2]]!;
  }
  return y;
}

/** Sum of squared luma differences over columns [x0, x1) of rows [y0, y1). */
function squaredError(a: Float32Array, b: Float32Array, width: number, x0: number, x1: number, y0: number, y1: number): number {
  let sum = 0;
  for (let y = y0; y < y1; y++) for (let i = y * width + x0, end = y * width + x1; i < end; i++) sum += (a[i]! - b[i]!) ** 2;
  return sum;
}

/**
 * PSNR (dB) of a decoded picture's luma against the window's, the counter's band left out. Each quadrant
 * is compared with whichever of the window's pictures it matches best, so a frame taken while the
 * quadrants swap (the capture may see some swapped, some not) is judged on its coding, not its timing.
 */
function psnr(refs: Float32Array[], y: Float32Array, width: number, height: number): number {
  const band = Math.floor(width / 16);
  const bottom = height - band;
  const w2 = width / 2, h2 = Math.floor(bottom / 2);
  let sum = 0;
  for (const [x0, x1, y0, y1] of [[0, w2, 0, h2], [w2, width, 0, h2], [0, w2, h2, bottom], [w2, width, h2, bottom]] as const) {
    sum += Math.min(...refs.map((r) => squaredError(r, y, width, x0, x1, y0, y1)));
  }
  const mse = sum / (width * bottom);
  return mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse);
}

/** The shared window's pixels as luma, from pixel-grab (beside the host binary). */
function grabWindow(xid: string): { width: number; height: number; y: Float32Array } {
  const out = execFileSync(join(dirname(process.env.KELVRA_HOST_BIN!), "../pixel-grab"), [xid], { maxBuffer: 64 << 20 });
  const nl = out.indexOf(10);
  const [width, height] = out.subarray(0, nl).toString().split(" ").map(Number) as [number, number];
  return { width, height, y: luma(out.subarray(nl + 1), width * height, 4, [2, 1, 0]) };
}

type StatRow = Record<string, number | string | undefined> & { type: string; id: string };

/** The change of a counter summed over the rows of one type, between two readings. */
function delta(before: StatRow[], after: StatRow[], type: string, field: string): number {
  const sum = (rows: StatRow[]) => rows.filter((r) => r.type === type).reduce((a, r) => a + Number(r[field] ?? 0), 0);
  return sum(after) - sum(before);
}

/** Rows of a type whose `counter` moved between two readings (the current share's, not a stopped one's). */
const moved = (before: StatRow[], after: StatRow[], type: string, counter: string): StatRow[] =>
  after.filter((r) => r.type === type && Number(r[counter] ?? 0) > Number(before.find((b) => b.id === r.id)?.[counter] ?? 0));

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
const browser = VIEWER === "browser" ? await launchBrowserWithMicrophone(toneWav(200)) : undefined;
const hostEnv = benchHostEnv();
const host = new Host([], { env: hostEnv });
let win: CounterSource | undefined;
let counting: CountSubscriber | undefined;
try {
  const [hostMember, viewerMember] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", VIEWER === "count" ? "countuser" : "webuser"])) as [Member, Member];
  const web = browser && (await browserParticipant(browser, ui.url, stack.url, viewerMember));
  if (web) {
    await web.evaluate(RECORD_PEER_CONNECTIONS);
    await joinVoiceInBrowser(web, CHANNEL);
  }
  /** The viewer's WebRTC statistics (none without the browser). */
  const viewerStats = async (): Promise<StatRow[]> => (web ? ((await web.evaluate(VIDEO_STATS)) as StatRow[]) : []);
  const page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);
  await page.eval(RECORD_PEER_CONNECTIONS);
  if (process.env.KELVRA_BENCH_CANVAS === "1") await page.eval("delete window.MediaStreamTrackGenerator");
  await joinVoiceInHost(page, CHANNEL);
  if (VIEWER === "count") counting = await CountSubscriber.start(stack.url, viewerMember.username, viewerMember.password, CHANNEL);

  if (PORTAL && (TEXT || ENCODINGS.length > 1)) throw new Error("through the portal: one encoding a run, without the text page");
  const shared = PORTAL ? undefined : await ShareWindow.open("latency window", 440, SIZE, true, TEXT);
  win = shared;
  // The window's two pictures (its quadrants swap every second), taken before the share starts.
  const references: Float32Array[] = [];
  if (TEXT) {
    await sleep(1000);
    for (let tries = 0; references.length < 2 && tries < 8; tries++) {
      const grab = grabWindow(shared!.xid);
      if (grab.width !== SIZE.width || grab.height !== SIZE.height) throw new Error(`the window is ${grab.width}×${grab.height}`);
      if (!references.some((r) => psnr([r], grab.y, SIZE.width, SIZE.height) > 30)) references.push(grab.y);
      await sleep(450);
    }
  }
  for (const encoding of ENCODINGS) {
    await page.eval(encoding ? `localStorage.setItem(${JSON.stringify(SCREEN_ENCODING_KEY)}, ${JSON.stringify(encoding)})` : `localStorage.removeItem(${JSON.stringify(SCREEN_ENCODING_KEY)})`);
    const streamsBefore = (await counting?.ask())?.streams ?? 0;
    let shareId: number;
    if (shared) shareId = await shareWindow(page, shared, true);
    else [shareId, win] = await sharePortalCounter(page);
    if (counting) {
      // This share's stream is the subscriber's newest; it has arrived once its frames move.
      let first: CountSnapshot | undefined;
      await waitFor("the share's frames at the counting subscriber", async () => {
        const now = await counting!.ask();
        if (now.streams <= streamsBefore) return false;
        first ??= now;
        return now.frames > first.frames;
      }, 30_000);
    }
    if (web) await waitFor("a picture on the viewer's stage", () => web.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5]])), 30_000);

    // The counter's cells, read from a 16-pixel-high strip of each decoded frame.
    const cells = counterCells(SIZE);
    await web?.evaluate(`(() => {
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
    // KELVRA_BENCH_NO_PREVIEW=1 (a measurement only, not a product mode): the sharer's own page stops
    // showing its videos, to see what drawing its preview of the share costs; =small shows them at
    // 160×90, to see whether that cost follows the element's size or the frames'.
    const preview = process.env.KELVRA_BENCH_NO_PREVIEW;
    if (preview === "1" || preview === "small") {
      const css = preview === "1" ? "video { visibility: hidden !important; }" : "video { width: 160px !important; height: 90px !important; }";
      await page.eval(`document.head.appendChild(Object.assign(document.createElement("style"), { textContent: ${JSON.stringify(css)} }))`);
    }
    await sleep(2000); // settle after the start

    const pids = processTree(host.proc.pid!);
    const t0 = Date.now();
    const ticks0 = cpuTicks(pids);
    const threads0 = threadTicks(pids);
    // KELVRA_BENCH_PERF=<file>: the sharing side's call graphs over the measuring window, for `perf report -i <file>`.
    const perf = PERF ? spawn("perf", ["record", "-g", "-F", "499", "-o", PERF, "-p", pids.join(",")], { stdio: "ignore" }) : undefined;
    // Everything else this benchmark started (the viewer, LiveKit, the window) and the desktop session
    // it runs in (the X server, which the host's capture asks for every frame; the sound server): CPU per command.
    const session = (process.env.KELVRA_BENCH_SESSION_PIDS ?? "").split(" ").filter(Boolean).map(Number);
    const others = [...processTree(process.pid), ...session].filter((pid) => pid !== process.pid && !pids.includes(pid));
    const otherTicks = (): Map<string, number> => {
      const out = new Map<string, number>();
      for (const pid of others) {
        try {
          const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
          const kind = /chrom|headless/i.test(comm) ? "viewer's browser" : comm.startsWith("count-sub") ? "counting subscriber" : comm;
          out.set(kind, (out.get(kind) ?? 0) + ticksOf(pid));
        } catch {
          // gone
        }
      }
      return out;
    };
    const other0 = otherTicks();
    const [sent0, got0, seq0, count0] = [await page.eval<StatRow[]>(VIDEO_STATS), await viewerStats(), await page.eval<number>(hostFrameSeq(shareId)), await counting?.ask()];
    const pump0 = await page.eval<Record<string, number> | null>(PUMP_COUNTS);
    await web?.evaluate("window.__seen = []");
    await sleep(SECONDS * 1000);
    const ticks1 = cpuTicks(pids);
    const threads1 = threadTicks(pids);
    if (perf) {
      const done = new Promise((resolve) => perf.once("exit", resolve));
      perf.kill("SIGINT");
      await done;
    }
    const other1 = otherTicks();
    const [sent1, got1, seq1, count1] = [await page.eval<StatRow[]>(VIDEO_STATS), await viewerStats(), await page.eval<number>(hostFrameSeq(shareId)), await counting?.ask()];
    const pump1 = await page.eval<Record<string, number> | null>(PUMP_COUNTS);
    const elapsed = (Date.now() - t0) / 1000;
    const codecsOf = (side: "Sender" | "Receiver") => `[...new Set(RTCRtp${side}.getCapabilities("video").codecs.map((c) => c.mimeType.slice(6)).filter((m) => !["rtx", "red", "ulpfec", "flexfec-03"].includes(m)))].join(", ")`;
    const [sendCodecs, hostDecodes, receiveCodecs] = [await page.eval<string>(codecsOf("Sender")), await page.eval<string>(codecsOf("Receiver")), web ? ((await web.evaluate(codecsOf("Receiver"))) as string) : "none (it does not decode)"];
    // Picture quality, after the measuring window so that copying frames does not weigh on it.
    const qualities: number[] = [];
    let qualityNote = "";
    if (TEXT) {
      for (let i = 0; i < QUALITY_FRAMES; i++) {
        await sleep(700);
        const f = (await web!.evaluate(GRAB_FRAME)) as { width: number; height: number; rgba: string } | null;
        if (!f) continue;
        if (f.width !== SIZE.width || f.height !== SIZE.height) {
          qualityNote = ` (viewer's frames are ${f.width}×${f.height}: not compared)`;
          break;
        }
        const y = luma(Buffer.from(f.rgba, "base64"), f.width * f.height, 4, [0, 1, 2]);
        qualities.push(psnr(references, y, SIZE.width, SIZE.height));
      }
    }
    const seen = web ? ((await web.evaluate("window.__seen")) as [number, number][]) : [];
    const sizes = web ? ((await web.evaluate("[...window.__frameSizes]")) as string[]) : [];

    const latencies: number[] = [];
    const firstSeen = new Map<number, number>();
    for (const [n, at] of seen) if (!firstSeen.has(n)) firstSeen.set(n, at);
    const drawnAt = win!.drawnAt;
    for (const [n, at] of firstSeen) {
      const drawn = drawnAt.get(n);
      if (drawn !== undefined && at >= drawn && at - drawn < 5000) latencies.push(at - drawn);
    }
    latencies.sort((a, b) => a - b);
    const fps = seen.length / elapsed;
    const rate = (n: number) => `${n} (${(n / elapsed).toFixed(1)}/s)`;
    const perFrame = (seconds: number, frames: number) => (frames > 0 ? `${((seconds * 1000) / frames).toFixed(1)} ms` : "?");
    const path = process.env.KELVRA_BENCH_CANVAS === "1" ? "canvas" : "track generator";
    console.log(
      `screen share, 1080p30 preset, ${PORTAL ? "a portal window (PipeWire), without sound" : "window"} ${SIZE.width}×${SIZE.height}${TEXT ? " of text" : ""}${PORTAL ? "" : " with sound"}, ${elapsed.toFixed(0)} s, ${path} path, ` +
        `encoding ${encoding || "default"}, viewer ${counting ? "a counting subscriber (does not decode)" : "a browser (decodes)"}`,
    );
    console.log(`the sharer's engine sends: ${sendCodecs} and decodes: ${hostDecodes}; the viewer's decodes: ${receiveCodecs}`);
    console.log(`host: frames captured and encoded ${rate(seq1 - seq0)}`);
    if (pump0 && pump1) {
      const d = (k: string) => (pump1[k] ?? 0) - (pump0[k] ?? 0);
      console.log(
        `page's pump: requests ${rate(d("asked"))}, fetched ${rate(d("fetched"))}, missed by the requests ${rate(d("missed"))}, ` +
          `answered unchanged ${rate(d("unchanged"))}, drawn ${rate(d("drawn"))}, ` +
          `draw ${perFrame(d("drawMs") / 1000, d("drawn"))}/frame`,
      );
    }
    const encoded = delta(sent0, sent1, "outbound-rtp", "framesEncoded");
    const sending = moved(sent0, sent1, "outbound-rtp", "framesEncoded");
    const receiving = moved(got0, got1, "inbound-rtp", "framesDecoded");
    console.log(
      `sender: source frames ${rate(delta(sent0, sent1, "media-source", "frames"))}, encoded ${rate(encoded)}, sent ${rate(delta(sent0, sent1, "outbound-rtp", "framesSent"))}, ` +
        `encode ${perFrame(delta(sent0, sent1, "outbound-rtp", "totalEncodeTime"), encoded)}/frame (${lastOf(sending, "outbound-rtp", "encoderImplementation")}, ${lastOf(sending, "outbound-rtp", "frameWidth")}×${lastOf(sending, "outbound-rtp", "frameHeight")}), ` +
        `quality limitation ${lastOf(sending, "outbound-rtp", "qualityLimitationReason")}, codec ${lastOf(sending, "outbound-rtp", "codec")}, ` +
        `${((delta(sent0, sent1, "outbound-rtp", "bytesSent") * 8) / elapsed / 1e6).toFixed(2)} Mbit/s, key frames ${delta(sent0, sent1, "outbound-rtp", "keyFramesEncoded")}, ` +
        `picture loss requests ${delta(sent0, sent1, "outbound-rtp", "pliCount") + delta(sent0, sent1, "outbound-rtp", "firCount")}, ` +
        `streams sending ${sending.map((r) => `${r.frameWidth ?? "?"}×${r.frameHeight ?? "?"}`).join(" + ")}`,
    );
    const decoded = delta(got0, got1, "inbound-rtp", "framesDecoded");
    if (count0 && count1) {
      const d = (k: "frames" | "markers" | "keyFrames" | "packets" | "lost" | "duplicates") => count1[k] - count0[k];
      const seconds = (count1.at - count0.at) / 1000;
      console.log(
        `viewer (counting subscriber, no decoding): received ${d("frames")} frames (${(d("frames") / seconds).toFixed(1)}/s; ${d("markers")} marker bits), ` +
          `${(((count1.bytes - count0.bytes) * 8) / seconds / 1e6).toFixed(2)} Mbit/s, key frames ${d("keyFrames")}, packets ${d("packets")}, lost ${d("lost")}, duplicates ${d("duplicates")}, codec ${count1.codec}`,
      );
    }
    if (web) console.log(
      `viewer: received ${rate(delta(got0, got1, "inbound-rtp", "framesReceived"))}, decoded ${rate(decoded)}, dropped ${delta(got0, got1, "inbound-rtp", "framesDropped")}, ` +
        `decode ${perFrame(delta(got0, got1, "inbound-rtp", "totalDecodeTime"), decoded)}/frame (${lastOf(receiving, "inbound-rtp", "decoderImplementation")})`,
    );
    if (web) console.log(`decoded frames at the viewer: ${seen.length} (${fps.toFixed(1)} fps), sizes ${sizes.join(", ")}`);
    if (TEXT) {
      const q = [...qualities].sort((a, b) => a - b);
      console.log(`picture quality (luma PSNR against the window, ${q.length} frames): ${q.length ? `mean ${(q.reduce((a, b) => a + b, 0) / q.length).toFixed(1)} dB, min ${q[0]!.toFixed(1)}, max ${q.at(-1)!.toFixed(1)}` : "none"}${qualityNote}`);
    }
    if (web) console.log(`glass to glass over ${latencies.length} frames: p50 ${pct(latencies, 50)} ms, p95 ${pct(latencies, 95)} ms, min ${latencies[0]} ms, max ${latencies.at(-1)} ms (${firstSeen.size - latencies.length} unreadable)`);
    else console.log("glass to glass: not measured in this run (it needs a decoded picture; KELVRA_BENCH_VIEWER=browser measures it)");
    const cores = (kind: string) => ((ticks1.get(kind) ?? 0) - (ticks0.get(kind) ?? 0)) / 100 / elapsed;
    const total = [...ticks1.keys()].reduce((sum, kind) => sum + cores(kind), 0);
    const parts = [...ticks1.keys()].map((kind) => `${kind} ${cores(kind).toFixed(2)}`).join(", ");
    console.log(`sharing side CPU (host + ${pids.length - 1} child processes): ${total.toFixed(2)} cores (${parts}), ${encoded > 0 ? ((total * elapsed * 1000) / encoded).toFixed(1) : "?"} ms of CPU per encoded frame`);
    const busiest = [...threads1.keys()]
      .map((key) => [key, ((threads1.get(key) ?? 0) - (threads0.get(key) ?? 0)) / 100 / elapsed] as const)
      .filter(([, c]) => c >= 0.005)
      .sort((a, b) => b[1] - a[1])
      .map(([key, c]) => `${key} ${c.toFixed(3)}`);
    console.log(`sharing side's threads (cores): ${busiest.join(", ")}`);
    const otherParts = [...other1.keys()]
      .map((kind) => [kind, ((other1.get(kind) ?? 0) - (other0.get(kind) ?? 0)) / 100 / elapsed] as const)
      .filter(([kind, c]) => c >= 0.01 || kind === "counting subscriber")
      .map(([kind, c]) => `${kind} ${c.toFixed(2)}`);
    console.log(`other processes of the run and its desktop session: ${otherParts.join(", ")}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
    if (PORTAL) break; // the portal's cast ends with the run (revoked below)
    await openPicker(page, "Окна");
    await stopRow(page, shareId);
    await closePicker(page);
    await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).some((n) => n.startsWith("screen")), 15_000);
    if (web) await waitFor("the viewer's stage to empty", async () => !(await web.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5]]))), 15_000).catch(() => undefined);
  }
} finally {
  await win?.stop();
  await counting?.stop();
  await host.stop();
  await browser?.close();
  await Promise.all([ui.stop(), stack.stop()]);
}
