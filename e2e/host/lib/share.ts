// Screen sharing for host tests: the window to share (fixtures/share-window.tcl, its own sound), an
// application playing another sound, the host's source picker driven in its page, the viewer's
// decoded picture read back from its video element, and the track names LiveKit has for a room.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type Page, visibleWindows, waitFor } from "./host.ts";
import { toneWav, type VoiceStack } from "./voice.ts";

const fixtures = resolve(fileURLToPath(new URL(".", import.meta.url)), "../fixtures");

/** A process group started on its own, stopped as a whole by its id. */
export class ProcessGroup {
  constructor(readonly proc: ChildProcess) {}

  get running(): boolean {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  stop(): Promise<void> {
    if (!this.running || this.proc.pid === undefined) return Promise.resolve();
    const exited = new Promise<void>((done) => this.proc.once("exit", () => done()));
    try {
      process.kill(-this.proc.pid, "SIGTERM");
    } catch {
      // already gone
    }
    return exited;
  }
}

/** The quadrant colours of the shared window, [top-left, top-right, bottom-left, bottom-right], in two phases. */
export const PALETTES: ReadonlyArray<ReadonlyArray<readonly [number, number, number]>> = [
  [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]],
  [[0, 255, 255], [255, 0, 255], [255, 255, 255], [0, 0, 0]],
];

/** Centres of the test window's quadrants (fractions), in the order of a palette's colours. */
export const QUADRANT_CENTRES = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]] as const;

/** The test window: quadrants swapping colours every second and a tone played by its own child. */
export class ShareWindow extends ProcessGroup {
  private constructor(proc: ChildProcess, readonly title: string, readonly xid: string) {
    super(proc);
  }

  /** Wall-clock time (ms) at which each frame counter value was drawn, when opened with `logFrames`. */
  readonly drawnAt = new Map<number, number>();

  static async open(title: string, toneHz: number | null, size = { width: 640, height: 480 }, logFrames = false, text = false): Promise<ShareWindow> {
    const wav = toneHz === null ? "" : toneWav(toneHz);
    const args = [join(fixtures, "share-window.tcl"), title, wav, String(size.width), String(size.height), logFrames ? "log" : "-", ...(text ? ["text"] : [])];
    const proc = spawn("wish", args, { detached: true, stdio: ["ignore", logFrames ? "pipe" : "ignore", "ignore"] });
    const xid = await waitFor(`the window "${title}"`, () => visibleWindows(title)[0], 15_000);
    const win = new ShareWindow(proc, title, xid);
    let rest = "";
    proc.stdout?.on("data", (d: Buffer) => {
      const lines = (rest + d.toString()).split("\n");
      rest = lines.pop() ?? "";
      for (const line of lines) {
        const [frame, ms] = line.split(" ").map(Number);
        if (frame !== undefined && ms !== undefined) win.drawnAt.set(frame, ms);
      }
    });
    return win;
  }
}

/** Another application playing a tone in a loop (a shell and its paplay, one process group). */
export class TonePlayer extends ProcessGroup {
  static play(hz: number, gainDb = -6): TonePlayer {
    const wav = toneWav(hz, 120, gainDb);
    return new TonePlayer(spawn("sh", ["-c", 'while :; do paplay "$0" || exit 1; done', wav], { detached: true, stdio: "ignore" }));
  }
}

// ---- the source picker in the host's page --------------------------------------------------------------

export type PickerTab = "Экраны" | "Окна";

export async function openPicker(page: Page, tab: PickerTab): Promise<void> {
  await page.eval(`document.querySelector('button[aria-label="Демонстрация экрана"]').click()`);
  await waitFor("the source picker", () => page.eval<boolean>(`!!document.querySelector('[data-testid="source-list"]')`));
  await page.eval(`[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === ${JSON.stringify(tab)}).click()`);
}

/** Closes the picker if it is still open (a started share closes it by itself). */
export async function closePicker(page: Page): Promise<void> {
  await page.eval(`document.querySelector('[data-testid="source-list"]') && document.querySelector('[role="dialog"] button[aria-label="Закрыть"]').click()`);
  await waitFor("the picker to close", () => page.eval<boolean>(`!document.querySelector('[data-testid="source-list"]')`));
}

/** Source ids of the picker's rows whose detail line contains `text` (all rows for ""). */
export function pickerRows(page: Page, text = ""): Promise<number[]> {
  return page.eval<number[]>(`[...document.querySelectorAll('[data-source-row]')]
    .filter((r) => (r.querySelector('.detail')?.textContent ?? '').includes(${JSON.stringify(text)}))
    .map((r) => Number(r.dataset.sourceRow))`);
}

/** Sets a row's "Передавать звук", presses "Включить" and waits for the share to run (the picker closes). */
export async function shareRow(page: Page, id: number, sound: boolean): Promise<void> {
  const row = `document.querySelector('[data-source-row="${id}"]')`;
  await page.eval(`(() => {
    const s = ${row}.querySelector('[role="switch"]');
    if ((s.getAttribute('aria-checked') === 'true') !== ${sound}) s.click();
  })()`);
  await waitFor("the sound switch", () => page.eval<boolean>(`${row}.querySelector('[role="switch"]').getAttribute('aria-checked') === '${sound}'`));
  await page.eval(`${row}.querySelector('button.go').click()`);
  await waitFor(`source ${id} on air and the picker closed`, () => page.eval<boolean>(`!document.querySelector('[data-testid="source-list"]')`), 30_000);
}

/** Shares a test window from the picker's "Окна" tab, with or without its sound; its source id. */
export async function shareWindow(page: Page, win: ShareWindow, sound: boolean): Promise<number> {
  await openPicker(page, "Окна");
  const id = (await waitFor(`the picker row of "${win.title}"`, async () => (await pickerRows(page, win.title))[0], 15_000)) as number;
  await shareRow(page, id, sound);
  await closePicker(page);
  return id;
}

/** Presses "В эфире" on a shared row and waits for "Включить". */
export async function stopRow(page: Page, id: number): Promise<void> {
  const button = `document.querySelector('[data-source-row="${id}"] button.go')`;
  await waitFor(`source ${id} listed as on air`, () => page.eval<boolean>(`${button}?.textContent.trim() === 'В эфире'`));
  await page.eval(`${button}.click()`);
  await waitFor(`source ${id} stopped`, () => page.eval<boolean>(`${button}?.textContent.trim() === 'Включить'`));
}

/** Texts of the toasts on screen. */
export function toastTexts(page: Page): Promise<string[]> {
  return page.eval<string[]>(`[...document.querySelectorAll('.toasts .toast')].map((t) => t.textContent.trim())`);
}

// ---- the viewer's picture ----------------------------------------------------------------------------

export interface Picture {
  width: number;
  height: number;
  /** Mean colour of a small patch at each point asked for. */
  colours: [number, number, number][];
}

/**
 * An expression reading the decoded picture of the first video element matching `selector`: its size
 * and the mean colour of a 9 × 9 patch at each point given as fractions of the width and height.
 */
export function pictureExpression(selector: string, points: ReadonlyArray<readonly [number, number]>): string {
  return `(() => {
    const v = document.querySelector(${JSON.stringify(selector)});
    if (!(v instanceof HTMLVideoElement) || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const colours = ${JSON.stringify(points)}.map(([fx, fy]) => {
      const x = Math.max(0, Math.min(c.width - 9, Math.round(fx * c.width) - 4));
      const y = Math.max(0, Math.min(c.height - 9, Math.round(fy * c.height) - 4));
      const d = g.getImageData(x, y, 9, 9).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];
      return sum.map((s) => Math.round(s / (d.length / 4)));
    });
    return { width: c.width, height: c.height, colours };
  })()`;
}

/** The frame counter's cells along the shared window's bottom edge, as fractions of its width and height. */
export function counterCells(size: { width: number; height: number }): [number, number][] {
  const cell = Math.floor(size.width / 16);
  const y = (size.height - cell / 4) / size.height;
  return Array.from({ length: 16 }, (_, b) => [((b + 0.5) * cell) / size.width, y]);
}

/** The palette phase (0 or 1) all four colours match within `tolerance` per channel, else -1. */
export function paletteOf(colours: ReadonlyArray<readonly number[]>, tolerance = 48): number {
  return PALETTES.findIndex((palette) => palette.every((want, i) => want.every((v, k) => Math.abs(v - (colours[i]?.[k] ?? -999)) <= tolerance)));
}

// ---- LiveKit's own view of a room -----------------------------------------------------------------------

function serverToken(key: string, secret: string, video: Record<string, unknown>): string {
  const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  const body = `${b64({ alg: "HS256", typ: "JWT" })}.${b64({ iss: key, sub: "e2e-inspector", nbf: now - 5, exp: now + 600, video })}`;
  return `${body}.${createHmac("sha256", secret).update(body).digest("base64url")}`;
}

async function roomService<T>(stack: VoiceStack, method: string, body: unknown, video: Record<string, unknown>): Promise<T> {
  const [key, secret] = readFileSync(join(stack.dataDir, "livekit-keys"), "utf8").trim().split(/\s+/) as [string, string];
  const r = await fetch(`http://127.0.0.1:${stack.livekitPort}/twirp/livekit.RoomService/${method}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${serverToken(key, secret, video)}` },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${method}: ${r.status} ${await r.text()}`);
  return (await r.json()) as T;
}

/**
 * A page script (run before the page joins a call) that makes the page's engine look unable to decode
 * AV1: AV1 is left out of its receive capabilities and of every session description its connections
 * exchange. It also records the connections in window.__pcs for `RECEIVED_VIDEO_CODECS`.
 */
export const WITHOUT_AV1 = `(() => {
  const strip = (sdp) => {
    const pts = [...sdp.matchAll(/a=rtpmap:(\\d+) AV1\\/90000/g)].map((m) => m[1]);
    for (const m of sdp.matchAll(/a=fmtp:(\\d+) apt=(\\d+)/g)) if (pts.includes(m[2])) pts.push(m[1]);
    if (!pts.length) return sdp;
    const own = (l) => pts.some((p) => l.startsWith("a=rtpmap:" + p + " ") || l.startsWith("a=fmtp:" + p + " ") || l.startsWith("a=rtcp-fb:" + p + " "));
    return sdp.split("\\r\\n").filter((l) => !own(l))
      .map((l) => (l.startsWith("m=video") ? l.split(" ").filter((x, i) => i < 3 || !pts.includes(x)).join(" ") : l)).join("\\r\\n");
  };
  const proto = RTCPeerConnection.prototype;
  for (const name of ["createOffer", "createAnswer"]) {
    const made = proto[name];
    proto[name] = async function (...args) { const d = await made.apply(this, args); return { type: d.type, sdp: strip(d.sdp) }; };
  }
  for (const name of ["setLocalDescription", "setRemoteDescription"]) {
    const set = proto[name];
    proto[name] = function (d, ...rest) { return set.call(this, d && d.sdp ? { type: d.type, sdp: strip(d.sdp) } : d, ...rest); };
  }
  const caps = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
  RTCRtpReceiver.getCapabilities = (kind) => {
    const c = caps(kind);
    if (c && kind === "video") c.codecs = c.codecs.filter((x) => x.mimeType !== "video/AV1");
    return c;
  };
  window.__pcs = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.__pcs.push(this); }
  };
})()`;

/** The codecs of the video a page (set up with `WITHOUT_AV1`) receives and has decoded frames of. */
export const RECEIVED_VIDEO_CODECS = `(async () => {
  const out = new Set();
  for (const pc of window.__pcs) {
    const report = await pc.getStats();
    report.forEach((s) => { if (s.type === "inbound-rtp" && s.kind === "video" && s.framesDecoded > 0) out.add(report.get(s.codecId)?.mimeType); });
  }
  return [...out];
})()`;

/** A published track as LiveKit lists it: its name, its codec and the codecs it is offered in. */
export interface PublishedTrack {
  name: string;
  mimeType: string;
  codecs: string[];
}

/** The tracks one participant publishes, in every room of the stack, as LiveKit lists them. */
export async function publishedTracks(stack: VoiceStack, identity: string): Promise<PublishedTrack[]> {
  const { rooms = [] } = await roomService<{ rooms?: { name: string }[] }>(stack, "ListRooms", {}, { roomList: true });
  const tracks: PublishedTrack[] = [];
  // Twirp's JSON names fields as the protocol does (mime_type).
  type Track = { name: string; mime_type?: string; codecs?: { mime_type?: string }[] };
  for (const room of rooms) {
    const { participants = [] } = await roomService<{ participants?: { identity: string; tracks?: Track[] }[] }>(
      stack,
      "ListParticipants",
      { room: room.name },
      { roomAdmin: true, room: room.name },
    );
    for (const p of participants) {
      if (p.identity !== identity) continue;
      for (const t of p.tracks ?? []) tracks.push({ name: t.name, mimeType: t.mime_type ?? "", codecs: (t.codecs ?? []).map((c) => c.mime_type ?? "") });
    }
  }
  return tracks;
}

/** Names of the tracks one participant publishes, in every room of the stack, as LiveKit lists them. */
export async function publishedTrackNames(stack: VoiceStack, identity: string): Promise<string[]> {
  return (await publishedTracks(stack, identity)).map((t) => t.name);
}

/** Splits the X screen into two monitors side by side (RandR), `left` primary; undone by the returned function. */
export function twoMonitors(): () => void {
  const xrandr = (...args: string[]) => execFileSync("xrandr", args, { stdio: "ignore" });
  xrandr("--setmonitor", "*left", "960/254x1080/286+0+0", "screen");
  xrandr("--setmonitor", "right", "960/254x1080/286+960+0", "none");
  return () => {
    for (const name of ["right", "left"]) {
      try {
        xrandr("--delmonitor", name);
      } catch {
        // not there
      }
    }
  };
}

/**
 * An expression that counts the frames the first element matching `selector` presents over `ms`
 * milliseconds (video frame callbacks) and gives them per second, or null without such an element.
 */
export function frameRateExpression(selector: string, ms: number): string {
  return `new Promise((resolve) => {
    const v = document.querySelector(${JSON.stringify(selector)});
    if (!(v instanceof HTMLVideoElement)) return resolve(null);
    let frames = 0;
    const onFrame = () => { frames++; v.requestVideoFrameCallback(onFrame); };
    v.requestVideoFrameCallback(onFrame);
    setTimeout(() => resolve(frames * 1000 / ${ms}), ${ms});
  })`;
}
