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
// Run through e2e/host/bench-share.sh (needs the host built by e2e/host/test.sh).
import { execFileSync } from "node:child_process";
import { chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { loadavg, tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, processTree, waitFor } from "../lib/host.ts";
import { closePicker, counterCells, openPicker, pickerRows, pictureExpression, publishedTrackNames, ShareWindow, shareRow, shareWindow, stopRow } from "../lib/share.ts";
import { testPortal } from "../lib/wayland.ts";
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
    let shareId: number;
    if (shared) shareId = await shareWindow(page, shared, true);
    else [shareId, win] = await sharePortalCounter(page);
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
    // Everything else this benchmark started (the viewer's browser, LiveKit, the window): CPU per command.
    const others = processTree(process.pid).filter((pid) => pid !== process.pid && !pids.includes(pid));
    const otherTicks = (): Map<string, number> => {
      const out = new Map<string, number>();
      for (const pid of others) {
        try {
          const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
          const kind = /chrom|headless/i.test(comm) ? "viewer's browser" : comm;
          out.set(kind, (out.get(kind) ?? 0) + ticksOf(pid));
        } catch {
          // gone
        }
      }
      return out;
    };
    const other0 = otherTicks();
    const [sent0, got0, seq0] = [await page.eval<StatRow[]>(VIDEO_STATS), (await web.evaluate(VIDEO_STATS)) as StatRow[], await page.eval<number>(hostFrameSeq(shareId))];
    const pump0 = await page.eval<Record<string, number> | null>(PUMP_COUNTS);
    await web.evaluate("window.__seen = []");
    await sleep(SECONDS * 1000);
    const ticks1 = cpuTicks(pids);
    const other1 = otherTicks();
    const [sent1, got1, seq1] = [await page.eval<StatRow[]>(VIDEO_STATS), (await web.evaluate(VIDEO_STATS)) as StatRow[], await page.eval<number>(hostFrameSeq(shareId))];
    const pump1 = await page.eval<Record<string, number> | null>(PUMP_COUNTS);
    const elapsed = (Date.now() - t0) / 1000;
    const codecsOf = (side: "Sender" | "Receiver") => `[...new Set(RTCRtp${side}.getCapabilities("video").codecs.map((c) => c.mimeType.slice(6)).filter((m) => !["rtx", "red", "ulpfec", "flexfec-03"].includes(m)))].join(", ")`;
    const [sendCodecs, hostDecodes, receiveCodecs] = [await page.eval<string>(codecsOf("Sender")), await page.eval<string>(codecsOf("Receiver")), (await web.evaluate(codecsOf("Receiver"))) as string];
    // Picture quality, after the measuring window so that copying frames does not weigh on it.
    const qualities: number[] = [];
    let qualityNote = "";
    if (TEXT) {
      for (let i = 0; i < QUALITY_FRAMES; i++) {
        await sleep(700);
        const f = (await web.evaluate(GRAB_FRAME)) as { width: number; height: number; rgba: string } | null;
        if (!f) continue;
        if (f.width !== SIZE.width || f.height !== SIZE.height) {
          qualityNote = ` (viewer's frames are ${f.width}×${f.height}: not compared)`;
          break;
        }
        const y = luma(Buffer.from(f.rgba, "base64"), f.width * f.height, 4, [0, 1, 2]);
        qualities.push(psnr(references, y, SIZE.width, SIZE.height));
      }
    }
    const seen = (await web.evaluate("window.__seen")) as [number, number][];
    const sizes = (await web.evaluate("[...window.__frameSizes]")) as string[];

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
        `encoding ${encoding || "default"}`,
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
    console.log(
      `viewer: received ${rate(delta(got0, got1, "inbound-rtp", "framesReceived"))}, decoded ${rate(decoded)}, dropped ${delta(got0, got1, "inbound-rtp", "framesDropped")}, ` +
        `decode ${perFrame(delta(got0, got1, "inbound-rtp", "totalDecodeTime"), decoded)}/frame (${lastOf(receiving, "inbound-rtp", "decoderImplementation")})`,
    );
    console.log(`decoded frames at the viewer: ${seen.length} (${fps.toFixed(1)} fps), sizes ${sizes.join(", ")}`);
    if (TEXT) {
      const q = [...qualities].sort((a, b) => a - b);
      console.log(`picture quality (luma PSNR against the window, ${q.length} frames): ${q.length ? `mean ${(q.reduce((a, b) => a + b, 0) / q.length).toFixed(1)} dB, min ${q[0]!.toFixed(1)}, max ${q.at(-1)!.toFixed(1)}` : "none"}${qualityNote}`);
    }
    console.log(`glass to glass over ${latencies.length} frames: p50 ${pct(latencies, 50)} ms, p95 ${pct(latencies, 95)} ms, min ${latencies[0]} ms, max ${latencies.at(-1)} ms (${firstSeen.size - latencies.length} unreadable)`);
    const cores = (kind: string) => ((ticks1.get(kind) ?? 0) - (ticks0.get(kind) ?? 0)) / 100 / elapsed;
    const total = [...ticks1.keys()].reduce((sum, kind) => sum + cores(kind), 0);
    const parts = [...ticks1.keys()].map((kind) => `${kind} ${cores(kind).toFixed(2)}`).join(", ");
    console.log(`sharing side CPU (host + ${pids.length - 1} child processes): ${total.toFixed(2)} cores (${parts}), ${encoded > 0 ? ((total * elapsed * 1000) / encoded).toFixed(1) : "?"} ms of CPU per encoded frame`);
    const otherParts = [...other1.keys()]
      .map((kind) => [kind, ((other1.get(kind) ?? 0) - (other0.get(kind) ?? 0)) / 100 / elapsed] as const)
      .filter(([, c]) => c >= 0.01)
      .map(([kind, c]) => `${kind} ${c.toFixed(2)}`);
    console.log(`other processes of the run: ${otherParts.join(", ")}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(2)).join(" ")}`);
    if (PORTAL) break; // the portal's cast ends with the run (revoked below)
    await openPicker(page, "Окна");
    await stopRow(page, shareId);
    await closePicker(page);
    await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).some((n) => n.startsWith("screen")), 15_000);
    await waitFor("the viewer's stage to empty", async () => !(await web.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5]]))), 15_000).catch(() => undefined);
  }
} finally {
  await win?.stop();
  await host.stop();
  await browser.close();
  await Promise.all([ui.stop(), stack.stop()]);
}
