// Drawing on a window shared by the real host: browser viewer B draws with the mouse on the stage
// while the host's user allows it; the stroke appears on the host's desktop over the shared window at
// the place B drew, viewer C sees it on its ink layer but not in the shared picture (the host keeps its
// own ink out of the capture), and it leaves the desktop after its hold and fade. Once the host's user
// forbids drawing, B cannot arm and nothing reaches the desktop.
//
// With KELVRA_INK_BENCH_STROKES=N the last test draws N strokes and prints the stroke-to-desktop
// latency (p50/p95): B's pointer press to the stroke's colour first seen on the root window (read back
// about once a millisecond by fixtures/pixel-watch.c).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import type { Browser, Page as BrowserPage } from "playwright-core";
import { Host, type Page, rootScreenshot, RESULTS_DIR, visibleWindows, waitFor } from "../lib/host.ts";
import { paletteOf, pictureExpression, QUADRANT_CENTRES, ShareWindow, shareWindow, type Picture } from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import {
  browserParticipant,
  joinVoiceInBrowser,
  joinVoiceInHost,
  launchBrowserWithMicrophone,
  seedCommunity,
  serveBuiltUi,
  startVoiceStack,
  TONE_SETTINGS,
  toneWav,
  type Member,
  type VoiceStack,
} from "../lib/voice.ts";

const CHANNEL = "доска";
const STAGE = '[data-testid="stage-main"]';
const STAGE_VIDEO = `${STAGE} video`;
const STAGE_INK = `${STAGE} canvas[data-ink-layer]`;
// "Оранжевый" from the ink palette: far from every colour the test window shows.
const ORANGE_NAME = "Оранжевый";
const ORANGE = [0xff, 0x8a, 0x00] as const;
const isOrange = (c: ArrayLike<number>, at = 0): boolean => ORANGE.every((v, k) => Math.abs(c[at + k]! - v) <= 40);
// The stroke: across the window's top half, as fractions of the shared picture.
const STROKE = { y: 0.3, x0: 0.2, x1: 0.8 };

let stack: VoiceStack;
let ui: { url: string; stop(): Promise<void> };
let browser: Browser | undefined;
let viewerB: BrowserPage;
let viewerC: BrowserPage;
let host: Host | undefined;
let page: Page;
let win: ShareWindow | undefined;

interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
}
let geometry: Geometry;

before(async () => {
  [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
  const [hostMember, b, c] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", "viewerb", "viewerc"])) as [Member, Member, Member];
  browser = await launchBrowserWithMicrophone(toneWav(200));
  viewerB = await browserParticipant(browser, ui.url, stack.url, b);
  viewerC = await browserParticipant(browser, ui.url, stack.url, c);
  await Promise.all([joinVoiceInBrowser(viewerB, CHANNEL), joinVoiceInBrowser(viewerC, CHANNEL)]);

  host = new Host([]);
  page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password).catch(async (e: unknown) => {
    await page.screenshot("screen-ink-sign-in.png");
    throw e;
  });
  await joinVoiceInHost(page, CHANNEL);

  win = await ShareWindow.open("ink window", null);
  await shareWindow(page, win, false);
  for (const v of [viewerB, viewerC]) {
    await waitFor("the shared picture on a viewer's stage", async () => ((await v.evaluate(pictureExpression(STAGE_VIDEO, []))) as Picture | null)?.width, 30_000);
  }
  await waitFor("the host's own share on its stage", () => page.eval<boolean>(`!!document.querySelector('${STAGE} [data-testid="draw-button"]')`), 30_000);
  geometry = await windowGeometry(win.xid);
});

after(async () => {
  await win?.stop();
  await host?.stop();
  if (host) writeFileSync(join(RESULTS_DIR, "screen-ink-host.log"), host.log);
  await browser?.close();
  await Promise.all([ui?.stop(), stack?.stop()]);
});

// ---- the host's desktop ------------------------------------------------------------------------------

const run = promisify(execFile);

/**
 * The window's inside on the root, from xwininfo. (`xdotool getwindowgeometry` counts the window
 * manager's title bar twice for a reparented window: 20 px too low under openbox.)
 */
async function windowGeometry(xid: string): Promise<Geometry> {
  const { stdout } = await run("xwininfo", ["-id", xid]);
  const v = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return { x: v("Absolute upper-left X"), y: v("Absolute upper-left Y"), width: v("Width"), height: v("Height") };
}

/** A rectangle of the root window read back from the X server (8-bit RGB rows). */
async function rootPixels(r: Geometry): Promise<Buffer> {
  const args = ["-window", "root", "-crop", `${r.width}x${r.height}+${r.x}+${r.y}`, "-depth", "8", "rgb:-"];
  return (await run("import", args, { encoding: "buffer", maxBuffer: 64 << 20 })).stdout;
}

/** The box of orange pixels within `r` in root coordinates, or null when there are none. */
async function orangeBox(r: Geometry): Promise<Geometry | null> {
  const px = await rootPixels(r);
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (let i = 0; i + 2 < px.length; i += 3) {
    if (!isOrange(px, i)) continue;
    const x = (i / 3) % r.width;
    const y = Math.floor(i / 3 / r.width);
    [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
  }
  return x1 < 0 ? null : { x: r.x + x0, y: r.y + y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

/** A picture point (fractions) in root coordinates. */
const onRoot = (fx: number, fy: number) => ({ x: Math.round(geometry.x + fx * geometry.width), y: Math.round(geometry.y + fy * geometry.height) });

/** The band of the root around the stroke's row, a little wider than the stroke. */
function strokeBand(fy = STROKE.y): Geometry {
  const left = onRoot(0.05, fy);
  const right = onRoot(0.95, fy);
  return { x: left.x, y: left.y - 24, width: right.x - left.x, height: 49 };
}

// ---- a viewer's stage --------------------------------------------------------------------------------

/** Client coordinates of a picture point on a viewer's stage (the video letter-boxed in its box). */
function stagePoint(v: BrowserPage, fx: number, fy: number): Promise<{ x: number; y: number }> {
  const point = () => v.evaluate(
    ([sel, x, y]) => {
      const video = document.querySelector<HTMLVideoElement>(sel);
      if (!video?.videoWidth) return null;
      const box = video.getBoundingClientRect();
      const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
      const [w, h] = [video.videoWidth * scale, video.videoHeight * scale];
      return { x: box.left + (box.width - w) / 2 + w * x, y: box.top + (box.height - h) / 2 + h * y };
    },
    [STAGE_VIDEO, fx, fy] as const,
  );
  return waitFor("a picture on the stage", point, 15_000);
}

/** The most opaque pixel of a viewer's ink layer within 4 CSS pixels of a picture point. */
function inkPixel(v: BrowserPage, fx: number, fy: number): Promise<number[]> {
  return v.evaluate(
    ([sel, x, y]) => {
      const canvas = document.querySelector<HTMLCanvasElement>(sel);
      const video = canvas?.parentElement?.querySelector("video");
      if (!canvas || !video?.videoWidth) return [0, 0, 0, 0];
      const [bw, bh] = [canvas.clientWidth, canvas.clientHeight];
      const s = Math.min(bw / video.videoWidth, bh / video.videoHeight);
      const [w, h] = [video.videoWidth * s, video.videoHeight * s];
      const scale = canvas.width / bw;
      const px = Math.round(((bw - w) / 2 + w * x) * scale);
      const py = Math.round(((bh - h) / 2 + h * y) * scale);
      const d = Math.round(4 * scale);
      const data = canvas.getContext("2d")!.getImageData(px - d, py - d, 2 * d + 1, 2 * d + 1).data;
      let best = [0, 0, 0, 0];
      for (let i = 0; i < data.length; i += 4) if (data[i + 3]! > best[3]!) best = [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
      return best;
    },
    [STAGE_INK, fx, fy] as const,
  );
}

/**
 * Pixels of the orange within the video's decoded picture in a band of rows around `fy` (±4 % of the
 * height), across the middle 80 % of the width. Counted pixel by pixel: the stroke is a few pixels thin.
 */
function orangeInVideo(v: BrowserPage, fy: number): Promise<number | null> {
  return v.evaluate(
    ([sel, y, want]) => {
      const video = document.querySelector<HTMLVideoElement>(sel);
      if (!video?.videoWidth) return null;
      const c = document.createElement("canvas");
      [c.width, c.height] = [video.videoWidth, video.videoHeight];
      const g = c.getContext("2d", { willReadFrequently: true })!;
      g.drawImage(video, 0, 0);
      const [x0, y0] = [Math.round(c.width * 0.1), Math.max(0, Math.round(c.height * (y - 0.04)))];
      const d = g.getImageData(x0, y0, Math.round(c.width * 0.8), Math.round(c.height * 0.08)).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (want.every((w, k) => Math.abs(d[i + k]! - w) <= 60)) n++;
      return n;
    },
    [STAGE_VIDEO, fy, [...ORANGE]] as const,
  );
}

const drawButton = (v: BrowserPage) => v.locator(`${STAGE} [data-testid="draw-button"]`);

/** The host's user allows or forbids drawing with the draw button on the own share and its prompt. */
async function hostSetsDrawing(allow: boolean): Promise<void> {
  const button = `document.querySelector('${STAGE} [data-testid="draw-button"]')`;
  await waitFor("the host's draw button", () => page.eval<boolean>(`${button}?.title === ${JSON.stringify(allow ? "Разрешить рисование" : "Запретить рисование")}`));
  await page.eval(`${button}.click()`);
  const question = allow ? "Разрешить рисовать на вашем экране?" : "Запретить рисовать на экране?";
  const confirm = `[...document.querySelectorAll('[role="alertdialog"][aria-label=${JSON.stringify(question)}] button')].find((b) => b.textContent.trim() === ${JSON.stringify(allow ? "Разрешить" : "Запретить")})`;
  await waitFor("the permission prompt", () => page.eval<boolean>(`!!${confirm}`));
  await page.eval(`${confirm}.click()`);
  await waitFor("the prompt to close", () => page.eval<boolean>(`!document.querySelector('[role="alertdialog"]')`));
}

/**
 * B draws a horizontal stroke at `fy` with the mouse. `pressed` resolves the time the press was sent,
 * `released` the time the release was done; `steps` pointer moves lie between them.
 */
async function drawStroke(fy: number, x0 = STROKE.x0, x1 = STROKE.x1, steps = 12): Promise<{ pressed: number; released: Promise<number> }> {
  const from = await stagePoint(viewerB, x0, fy);
  const to = await stagePoint(viewerB, x1, fy);
  await viewerB.mouse.move(from.x, from.y);
  const pressed = Date.now();
  const released = (async () => {
    await viewerB.mouse.down();
    await viewerB.mouse.move(to.x, to.y, { steps });
    await viewerB.mouse.up();
    return Date.now();
  })();
  return { pressed, released };
}

/**
 * Starts watching `r` on the root for the stroke's colour; resolves once the watcher has looked and
 * not found it. `seen` then resolves the wall-clock time of its first look that found it.
 */
async function watchForOrange(r: Geometry, timeoutMs: number): Promise<{ seen: Promise<number> }> {
  const bin = process.env.KELVRA_PIXEL_WATCH;
  assert.ok(bin, "KELVRA_PIXEL_WATCH is set by test.sh");
  const hex = ORANGE.map((v) => v.toString(16).padStart(2, "0")).join("");
  const child = spawn(bin, [r.x, r.y, r.width, r.height, hex, 40, timeoutMs].map(String), { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value as string | undefined;
  if (first !== "ready") throw new Error(`pixel-watch: ${first ?? "ended"} before the stroke was drawn`);
  const seen = (async () => {
    const line = (await lines.next()).value as string | undefined;
    const m = /^seen ([\d.]+)$/.exec(line ?? "");
    if (!m) throw new Error(`pixel-watch: ${line ?? "ended"}`);
    return Number(m[1]);
  })();
  return { seen };
}

const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]!;

test("a viewer's stroke shows on the host's desktop where it was drawn, not in the shared picture, and fades", async () => {
  assert.equal(await orangeBox(strokeBand()), null, "no orange on the desktop before drawing");
  await hostSetsDrawing(true);

  await viewerB.locator(STAGE).hover();
  await waitFor("B's draw button unlocked", async () => (await drawButton(viewerB).getAttribute("title")) === "Рисовать на экране. Правая кнопка — цвет", 15_000);
  await drawButton(viewerB).click({ button: "right" });
  await viewerB.getByRole("radiogroup", { name: "Цвет линии" }).getByRole("radio", { name: ORANGE_NAME }).click();
  await drawButton(viewerB).click();
  await waitFor("B armed", async () => (await drawButton(viewerB).getAttribute("aria-pressed")) === "true");

  const band = strokeBand();
  const stroke = await drawStroke(STROKE.y);
  await waitFor("the stroke on the host's desktop", () => orangeBox(band), 10_000);
  console.log(`stroke first on the host's desktop ${Date.now() - stroke.pressed} ms after B's press`);
  const releasedAt = await stroke.released;

  // (1) At the place of the window that corresponds to where B drew: the stroke's ends and row, once
  // all of it has arrived.
  const [start, end] = [onRoot(STROKE.x0, STROKE.y), onRoot(STROKE.x1, STROKE.y)];
  const slack = 10;
  let last: Geometry | null = null;
  const box = await waitFor("the whole stroke on the host's desktop", async () => {
    last = await orangeBox(band);
    return last && last.x + last.width - 1 >= end.x - slack ? last : null;
  }, 5_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; last box ${JSON.stringify(last)}, window ${JSON.stringify(geometry)}`);
  });
  assert.ok(Math.abs(box.x - start.x) <= slack, `stroke starts at x ${box.x}, drawn at ${start.x} (window ${JSON.stringify(geometry)})`);
  assert.ok(Math.abs(box.x + box.width - 1 - end.x) <= slack, `stroke ends at x ${box.x + box.width - 1}, drawn at ${end.x}`);
  assert.ok(Math.abs(box.y + (box.height - 1) / 2 - start.y) <= 4 && box.height <= 16, `stroke rows ${box.y}..${box.y + box.height - 1}, drawn at y ${start.y}`);

  // (2) C sees it on its ink layer where B drew it, and nothing in the other half of the picture
  // (watched while the picture is sampled below).
  const onInkLayer = waitFor("the stroke on C's ink layer", async () => isOrange(await inkPixel(viewerC, 0.5, STROKE.y)), 10_000).then(async () => {
    assert.equal((await inkPixel(viewerC, 0.5, 0.7))[3], 0);
  });

  // (4) The picture C receives stays clean over the whole time the desktop shows the stroke (the last
  // samples are of frames captured with the stroke long on the desktop).
  let samples = 0;
  for (;;) {
    const orange = await orangeInVideo(viewerC, STROKE.y);
    if (!(await orangeBox(band))) break;
    assert.ok(orange !== null && orange < 10, `${orange} orange pixels along the stroke in the shared picture C receives`);
    // For the record, once the picture has been found clean: these take a while on a busy machine,
    // and the stroke's hold is short.
    if (++samples === 3) {
      rootScreenshot("ink-desktop.png");
      await viewerC.screenshot({ path: `${RESULTS_DIR}/ink-viewer-c.png` });
    }
  }
  assert.ok(samples >= 3, `${samples} samples of C's picture while the stroke was on the desktop`);
  await onInkLayer;

  // (3) It leaves the desktop after the hold and the fade.
  await waitFor("the stroke gone from the host's desktop", async () => (await orangeBox(band)) === null, 15_000);
  const goneAfter = Date.now() - releasedAt;
  console.log(`stroke gone from the host's desktop ${goneAfter} ms after B's release`);
  assert.ok(goneAfter > 2500, `gone after ${goneAfter} ms`);
  await waitFor("the stroke gone from C's ink layer", async () => (await inkPixel(viewerC, 0.5, STROKE.y))[3] === 0, 10_000);

  // B stops drawing; the host's user keeps drawing allowed for the benchmark, and forbids it below.
  await drawButton(viewerB).click();
  await waitFor("B disarmed", async () => (await drawButton(viewerB).getAttribute("aria-pressed")) === "false");
});

test("with the host's window minimised the share goes on, and a viewer's stroke still reaches the desktop and leaves it after the fade", async () => {
  // Sharers often put the program away while they show something else; neither the picture nor the
  // ink may depend on its page being drawn.
  const [main] = visibleWindows("Kelvra Zav");
  assert.ok(main, "the host's main window is shown");
  await run("xdotool", ["windowminimize", "--sync", main]);
  await waitFor("the page hidden", () => page.eval<boolean>("document.visibilityState === 'hidden'"));
  try {
    const phases = new Set<number>();
    await waitFor("both palettes of the window on C's stage after the host's window went away", async () => {
      const picture = (await viewerC.evaluate(pictureExpression(STAGE_VIDEO, QUADRANT_CENTRES))) as Picture | null;
      const phase = picture ? paletteOf(picture.colours) : -1;
      if (phase >= 0) phases.add(phase);
      return phases.size === 2;
    }, 15_000);

    if ((await drawButton(viewerB).getAttribute("aria-pressed")) !== "true") await drawButton(viewerB).click();
    await waitFor("B armed", async () => (await drawButton(viewerB).getAttribute("aria-pressed")) === "true");
    const band = strokeBand(0.5);
    await waitFor("a clean row", async () => (await orangeBox(band)) === null, 15_000);
    const releasedAt = await (await drawStroke(0.5)).released;
    await waitFor("the stroke on the minimised host's desktop", () => orangeBox(band), 5_000);
    await waitFor("the stroke gone after the fade", async () => (await orangeBox(band)) === null, 10_000);
    assert.ok(Date.now() - releasedAt > 2500, "not gone before the hold");
    await drawButton(viewerB).click();
    await waitFor("B disarmed", async () => (await drawButton(viewerB).getAttribute("aria-pressed")) === "false");
  } finally {
    await run("xdotool", ["windowactivate", "--sync", main]);
  }
  await waitFor("the page shown again", () => page.eval<boolean>("document.visibilityState === 'visible'"));
  // The shared window back on top, as the other tests expect it.
  await run("xdotool", ["windowactivate", "--sync", win!.xid]);
});

test("with drawing forbidden by the host's user, B cannot arm and nothing reaches the host's desktop", async () => {
  await hostSetsDrawing(false);
  const lockedTitle = "hostuser запретил рисовать на его экране";
  await viewerB.locator(STAGE).hover();
  await waitFor("B's draw button locked", async () => (await drawButton(viewerB).getAttribute("title")) === lockedTitle, 15_000);
  assert.equal(await drawButton(viewerB).getAttribute("aria-disabled"), "true");
  await drawButton(viewerB).click({ force: true });
  assert.equal(await drawButton(viewerB).getAttribute("aria-pressed"), "false");

  const band = strokeBand(0.6);
  const releasedAt = await (await drawStroke(0.6)).released;
  // Watched for longer than a stroke takes to arrive when allowed (see the latency benchmark below).
  while (Date.now() - releasedAt < 2000) assert.equal(await orangeBox(band), null, "a stroke reached the desktop while drawing was forbidden");
  assert.equal((await inkPixel(viewerC, 0.5, 0.6))[3], 0);
});

test(
  "stroke-to-desktop latency (KELVRA_INK_BENCH_STROKES strokes)",
  { skip: !process.env.KELVRA_INK_BENCH_STROKES },
  async () => {
    const n = Number(process.env.KELVRA_INK_BENCH_STROKES);
    // Only the drawer and the sharer take part: a third participant decoding the share on the same
    // two cores would be measured along with them.
    await viewerC.close();
    await hostSetsDrawing(true);
    await viewerB.locator(STAGE).hover();
    await waitFor("B's draw button unlocked", async () => (await drawButton(viewerB).getAttribute("title")) === "Рисовать на экране. Правая кнопка — цвет", 15_000);
    await drawButton(viewerB).click();
    await waitFor("B armed", async () => (await drawButton(viewerB).getAttribute("aria-pressed")) === "true");
    const latencies: number[] = [];
    // Where the time goes: B's page stamps its pointer presses, the host's page its ink_show calls.
    await viewerB.evaluate(() => {
      const w = window as unknown as { inkPresses: number[]; inkSends: number[] };
      w.inkPresses = [];
      w.inkSends = [];
      window.addEventListener("pointerdown", () => w.inkPresses.push(Date.now()), { capture: true });
      // The drawing goes out on the room's data channel (nothing else is sent on it here).
      const send = RTCDataChannel.prototype.send;
      RTCDataChannel.prototype.send = function (this: RTCDataChannel, ...args: Parameters<RTCDataChannel["send"]>) {
        w.inkSends.push(Date.now());
        return send.apply(this, args);
      } as RTCDataChannel["send"];
    });
    await page.eval(`(() => {
      const channel = window.__KELVRA_BRIDGE__.channel();
      const call = channel.call;
      window.inkShows = [];
      channel.call = function (command, ...rest) {
        // When, and the row each stroke starts on, to find the first call that carries a new stroke.
        if (command === "ink_show") window.inkShows.push({ t: Date.now(), rows: JSON.parse(rest[0]).strokes.map((s) => s.points[1]) });
        return call.call(this, command, ...rest);
      };
    })()`);
    const inPage: number[] = [];
    const toSend: number[] = [];
    const toHost: number[] = [];
    const onDesktop: number[] = [];
    // Rows take turns so that a stroke never lands on one still fading.
    const rows = [0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75];
    for (let i = 0; i < n; i++) {
      const fy = rows[i % rows.length]!;
      const band = strokeBand(fy);
      await waitFor("a clean row", async () => (await orangeBox(band)) === null, 15_000);
      const watch = await watchForOrange(band, 10_000);
      const stroke = await drawStroke(fy, 0.2, 0.35, 4).catch((e: unknown) => {
        throw new Error(`stroke ${i + 1}: ${String(e)}`);
      });
      const seenAt = await watch.seen.catch(async (e: unknown) => {
        rootScreenshot("ink-bench-missing.png");
        await viewerB.screenshot({ path: `${RESULTS_DIR}/ink-bench-missing-b.png` });
        const presses = await viewerB.evaluate(() => (window as unknown as { inkPresses: number[] }).inkPresses.length);
        const shows = await page.eval<number>(`window.inkShows.filter((s) => s.t >= ${stroke.pressed}).length`);
        assert.fail(`stroke ${i + 1} did not reach the desktop (${String(e)}): ${presses} presses in B's page, ${shows} ink_show calls since the press`);
      });
      latencies.push(seenAt - stroke.pressed);
      await stroke.released;
      const [pressIn, sentAt] = await viewerB.evaluate(() => {
        const w = window as unknown as { inkPresses: number[]; inkSends: number[] };
        const press = w.inkPresses.at(-1) ?? NaN;
        return [press, w.inkSends.find((t) => t >= press) ?? NaN];
      });
      const firstShow = await page.eval<number | null>(
        `window.inkShows.find((s) => s.t >= ${pressIn} && s.rows.some((y) => Math.abs(y - ${fy}) < 0.01))?.t ?? null`,
      );
      inPage.push(pressIn - stroke.pressed);
      toSend.push(sentAt - pressIn);
      toHost.push((firstShow ?? NaN) - sentAt);
      onDesktop.push(seenAt - (firstShow ?? NaN));
    }
    await drawButton(viewerB).click();
    const sorted = [...latencies].sort((a, b) => a - b);
    const p50 = (v: number[]) => percentile([...v].sort((a, b) => a - b), 50);
    console.log(
      `of which (p50): press sent → pointerdown in B's page ${p50(inPage)} ms; pointerdown → sent ${p50(toSend)} ms; ` +
        `sent → first ink_show with the stroke in the host's page ${p50(toHost)} ms; ` +
        `ink_show → on the root window ${p50(onDesktop)} ms`,
    );
    console.log(
      `stroke-to-desktop latency over ${n} strokes: p50 ${percentile(sorted, 50)} ms, p95 ${percentile(sorted, 95)} ms, ` +
        `min ${sorted[0]} ms, max ${sorted.at(-1)} ms; ` +
        `load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}`,
    );
  },
);
