// Screen sharing from the real host into the real LiveKit server, watched by a browser: a window
// with a known picture and its own tone is shared with its application's sound through the UI's
// source picker; the browser's decoded picture and received sound are measured, while another
// application plays a different tone that must not be in the share.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Browser, Page as BrowserPage } from "playwright-core";
import { closeActiveWindow, Host, type Page, rootScreenshot, RESULTS_DIR, waitFor } from "../lib/host.ts";
import {
  closePicker,
  frameRateExpression,
  openPicker,
  paletteOf,
  pickerRows,
  pictureExpression,
  publishedTrackNames,
  publishedTracks,
  RECEIVED_VIDEO_CODECS,
  WITHOUT_AV1,
  QUADRANT_CENTRES,
  ShareWindow,
  shareWindow,
  shareRow,
  stopRow,
  toastTexts,
  TonePlayer,
  twoMonitors,
  type Picture,
} from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import {
  browserParticipant,
  hearElementExpression,
  joinVoiceInBrowser,
  joinVoiceInHost,
  launchBrowserWithMicrophone,
  seedCommunity,
  serveBuiltUi,
  startVoiceStack,
  TONE_SETTINGS,
  toneWav,
  type Heard,
  type Member,
  type VoiceStack,
} from "../lib/voice.ts";

const WINDOW_TONE = 440;
const OTHER_APP_TONE = 1000;
const CHANNEL = "эфир";
const STAGE_VIDEO = '[data-testid="stage-main"] video';

let stack: VoiceStack;
let ui: { url: string; stop(): Promise<void> };
let browser: Browser | undefined;
let web: BrowserPage;
let host: Host | undefined;
let page: Page;
let hostMember: Member;
let av1LessMember: Member;
const cleanups: (() => unknown)[] = [];

const SHARE_CANVASES = "document.querySelectorAll('canvas[data-screen-canvas]').length";

before(async () => {
  [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
  let webMember: Member;
  [hostMember, webMember, av1LessMember] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser", "oldviewer"])) as [Member, Member, Member];
  // The browser's own microphone plays a tone far from both measured ones.
  browser = await launchBrowserWithMicrophone(toneWav(200));
  web = await browserParticipant(browser, ui.url, stack.url, webMember);
  await joinVoiceInBrowser(web, CHANNEL);
  page = await startHostInCall([]);
});

after(async () => {
  for (const c of cleanups.reverse()) await c();
  await host?.stop();
  await browser?.close();
  await Promise.all([ui?.stop(), stack?.stop()]);
});

// A test that failed half-way leaves no share behind for the next: the share pills' stop buttons.
afterEach(async () => {
  if (!host?.running) return;
  await page.eval(`document.querySelectorAll('[role="dialog"] button[aria-label="Закрыть"]').forEach((b) => b.click())`);
  await page.eval(`document.querySelectorAll('button[aria-label^="Остановить"]').forEach((b) => b.click())`);
  await waitFor("no shares left", () => page.eval<boolean>(`!document.querySelector('button[aria-label^="Остановить"]')`), 15_000);
});

/** Clicks in the page as the user would, so that what needs a user gesture (full screen) is allowed. */
async function userClick(selector: string): Promise<void> {
  await page.send("Runtime.evaluate", { expression: `document.querySelector(${JSON.stringify(selector)}).click()`, userGesture: true });
}

async function startHostInCall(args: string[], env?: Record<string, string>): Promise<Page> {
  host = new Host(args, { env });
  const p = await pointAtServer(host, stack.url, TONE_SETTINGS);
  // A later host finds the session the first one kept in the Secret Service and is signed in already.
  const state = await waitFor("the sign-in card or the main layout", () =>
    p.eval<string | null>(`document.querySelector('[data-testid="main-layout"]') ? "in" : document.querySelector('[data-testid="sign-in"] input[name="username"]') ? "out" : null`), 30_000);
  if (state === "out") await signInHost(p, hostMember.username, hostMember.password);
  await joinVoiceInHost(p, CHANNEL);
  return p;
}

function track<T extends { stop(): unknown }>(thing: T): T {
  cleanups.push(() => thing.stop());
  return thing;
}

/** Waits until the viewer's stage shows the window's quadrants in both palettes, one after the other. */
async function expectQuadrantsOnViewerStage(): Promise<Picture> {
  const seen = new Set<number>();
  let last: Picture | null = null;
  await waitFor("both palettes of the shared window on the viewer's stage", async () => {
    last = (await web.evaluate(pictureExpression(STAGE_VIDEO, QUADRANT_CENTRES))) as Picture | null;
    const phase = last ? paletteOf(last.colours) : -1;
    if (phase >= 0) seen.add(phase);
    return seen.size === 2;
  }, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; phases seen ${[...seen].join(",")}, last picture ${JSON.stringify(last)}`);
  });
  return last!;
}

async function expectViewerHears(selector: string, check: (h: Heard) => boolean, what: string): Promise<Heard> {
  let last: Heard | undefined;
  await waitFor(what, async () => check((last = (await web.evaluate(hearElementExpression(selector, 700))) as Heard)), 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; last: ${last?.levelDb.toFixed(1)} dB at ${Math.round(last?.peakHz ?? 0)} Hz`);
  });
  return last!;
}

/** Frames a second in the host's element and the viewer's stage, counted over the same 3 s. */
async function frameRates(hostSelector: string): Promise<{ own: number; viewer: number }> {
  await waitFor(`a picture in ${hostSelector}`, () => page.eval<boolean>(`!!document.querySelector('${hostSelector}')?.videoWidth`), 15_000);
  const [own, viewer] = await Promise.all([page.eval<number | null>(frameRateExpression(hostSelector, 3000)), web.evaluate(frameRateExpression(STAGE_VIDEO, 3000)) as Promise<number | null>]);
  assert.ok(own !== null && viewer !== null, `host ${own}, viewer ${viewer}`);
  return { own, viewer };
}

/**
 * The sharer's own preview of its share runs at a low rate (5 frames a second, on the stage and in a
 * tile) while the viewer gets it at the rate it is published (the window's counter changes 60 times a
 * second).
 */
async function expectOwnPreviewAtLowRate(): Promise<void> {
  const stage = await frameRates(`[data-testid="stage-main"] video`);
  assert.ok(stage.own >= 1 && stage.own <= 7, `the sharer's own stage at ${stage.own} frames a second`);
  assert.ok(stage.viewer >= 2 * stage.own && stage.viewer >= 10, `the viewer at ${stage.viewer} frames a second, the sharer's own stage at ${stage.own}`);
  // Back to the grid: the share in its tile.
  await userClick('[data-testid="stage-main"] button[aria-label="Закрыть"]');
  const tileVideo = '[data-stream-tile][data-kind="screen"] video';
  const tile = await frameRates(tileVideo);
  assert.ok(tile.own >= 1 && tile.own <= 7, `the sharer's own tile at ${tile.own} frames a second`);
  assert.ok(tile.viewer >= 2 * tile.own && tile.viewer >= 10, `the viewer at ${tile.viewer} frames a second, the sharer's own tile at ${tile.own}`);
  await userClick('[data-stream-tile][data-kind="screen"]');
  await waitFor("the share back on the host's stage", () => page.eval<boolean>(`!!document.querySelector('[data-testid="stage-main"] video')?.videoWidth`), 15_000);
}

const near = (hz: number, target: number) => Math.abs(hz - target) < 30;

test("a shared window reaches the browser with its picture and its own sound, not another application's", async () => {
  // The other application is louder than the window (-1 against -6 dB): sound of the whole system
  // would be dominated by its tone.
  track(TonePlayer.play(OTHER_APP_TONE, -1));
  const win = track(await ShareWindow.open("tone window", WINDOW_TONE));
  const id = await shareWindow(page, win, true);

  const picture = await expectQuadrantsOnViewerStage();
  assert.ok(picture.width >= 600 && picture.height >= 450, `picture ${picture.width}×${picture.height}`);
  // The host's engine has track generators: the share is fed frame by frame, not through a canvas.
  assert.equal(await page.eval<number>(SHARE_CANVASES), 0, "hidden share canvases in the host's page");
  await expectOwnPreviewAtLowRate();
  const heard = await expectViewerHears(`[data-track-name="screen-audio:${id}"]`, (h) => h.levelDb > -40 && near(h.peakHz, WINDOW_TONE), "the window's tone in the share's sound");
  assert.ok(!near(heard.peakHz, OTHER_APP_TONE));
  assert.deepEqual((await publishedTrackNames(stack, hostMember.id)).filter((n) => n.startsWith("screen")).sort(), [`screen-audio:${id}`, `screen:${id}`]);
  // Published in AV1, with VP8 as the backup for viewers whose engine does not decode it.
  const video = (await publishedTracks(stack, hostMember.id)).find((t) => t.name === `screen:${id}`);
  assert.equal(video?.mimeType, "video/AV1");
  assert.ok(video.codecs.some((c) => c.toLowerCase() === "video/vp8"), `codecs offered: ${video.codecs.join(", ")}`);
  // A viewer whose engine does not decode AV1 joins: LiveKit has the host send the VP8 backup, and it shows.
  const av1Less = await browserParticipant(browser!, ui.url, stack.url, av1LessMember);
  await av1Less.evaluate(WITHOUT_AV1);
  await joinVoiceInBrowser(av1Less, CHANNEL);
  await waitFor("the share on the stage of the viewer without AV1", () => av1Less.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5]])), 30_000);
  assert.deepEqual(await av1Less.evaluate(RECEIVED_VIDEO_CODECS), ["video/VP8"]);
  await av1Less.context().close();

  await page.screenshot("share-window-host.png");
  await web.screenshot({ path: `${RESULTS_DIR}/share-window-viewer.png` });
  rootScreenshot("share-window-desktop.png");

  // Full screen in the host: the call root fills the window.
  await userClick('[data-testid="stage-main"] button[aria-label="На весь экран"]');
  await waitFor("the stage in full screen", () => page.eval<boolean>(`!!document.fullscreenElement?.matches('[data-call-root]')`));
  await page.screenshot("share-window-host-fullscreen.png");
  await userClick('[data-testid="stage-main"] button[aria-label="Выйти из полноэкранного режима"]');
  await waitFor("full screen left", () => page.eval<boolean>(`!document.fullscreenElement`));

  // "В эфире" in the picker stops the share: both tracks leave LiveKit.
  await openPicker(page, "Окна");
  await stopRow(page, id);
  await closePicker(page);
  await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).some((n) => n.startsWith("screen")), 15_000);
});

test("closing the shared window stops its share with a notice", async () => {
  const win = track(await ShareWindow.open("window to close", null));
  const id = await shareWindow(page, win, false);
  await waitFor("the share at LiveKit", async () => (await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`), 30_000);

  await closeActiveWindow(win.xid);
  await waitFor("the notice", async () => (await toastTexts(page)).includes("Окно закрыто — демонстрация остановлена"), 15_000);
  await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`), 15_000);
});

test("an engine without track generators shares through a hidden canvas, and the picture still reaches the browser", async () => {
  await page.eval("window.__generator = window.MediaStreamTrackGenerator, delete window.MediaStreamTrackGenerator");
  try {
    const win = track(await ShareWindow.open("canvas window", null));
    const id = await shareWindow(page, win, false);
    await expectQuadrantsOnViewerStage();
    assert.equal(await page.eval<number>(SHARE_CANVASES), 1, "hidden share canvases in the host's page");
    // The sharer's own preview: a copy of the canvas's track with the rate cap as a constraint.
    const stage = await frameRates(`[data-testid="stage-main"] video`);
    assert.ok(stage.own >= 1 && stage.own <= 7, `the sharer's own stage at ${stage.own} frames a second (viewer ${stage.viewer})`);
    await openPicker(page, "Окна");
    await stopRow(page, id);
    await closePicker(page);
    await waitFor("the canvas let go", async () => (await page.eval<number>(SHARE_CANVASES)) === 0);
  } finally {
    await page.eval("window.MediaStreamTrackGenerator = window.__generator");
  }
});

test("two monitors shared at once reach the browser as two tracks named after their ids", async () => {
  const undo = twoMonitors();
  cleanups.push(undo);
  await openPicker(page, "Экраны");
  const ids = (await waitFor("two monitors in the picker", async () => {
    const rows = await pickerRows(page);
    return rows.length === 2 ? rows : null;
  })) as number[];
  for (const [i, id] of ids.entries()) {
    // Each started share closes the picker.
    if (i > 0) await openPicker(page, "Экраны");
    await shareRow(page, id, false);
  }

  let names: string[] = [];
  await waitFor("both shares at LiveKit", async () => {
    names = (await publishedTrackNames(stack, hostMember.id)).filter((x) => x.startsWith("screen")).sort();
    return names.length === 2;
  }, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; tracks: ${names.join(", ")}`);
  });
  assert.deepEqual(names, ids.map((id) => `screen:${id}`).sort());
  await waitFor("two streams on the viewer's stage", async () => (await web.locator("video[data-stream-video]").count()) === 2, 30_000);
  await waitFor("pictures in both", () => web.evaluate(`[...document.querySelectorAll("video[data-stream-video]")].every((v) => v.videoWidth > 0)`), 30_000);
  await page.screenshot("share-two-monitors-host.png");
  await web.screenshot({ path: `${RESULTS_DIR}/share-two-monitors-viewer.png` });

  await openPicker(page, "Экраны");
  for (const id of ids) await stopRow(page, id);
  await closePicker(page);
  await waitFor("no shares at LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).some((x) => x.startsWith("screen")), 15_000);
});

test("the browser's camera is watched in the host", async () => {
  await web.getByRole("button", { name: "Включить камеру" }).click();
  await waitFor("the camera's picture in the host", () =>
    page.eval<boolean>(`[...document.querySelectorAll('video[data-stream-video]')].some((v) => {
      if (!v.videoWidth) return false;
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4 * 97) if (d[i] + d[i + 1] + d[i + 2] > 60) lit++;
      return lit > 100;
    })`), 30_000);
  await page.screenshot("camera-in-host.png");
  await web.getByRole("button", { name: "Выключить камеру" }).click();
  await waitFor("the camera gone from the host's stage", () => page.eval<boolean>(`document.querySelectorAll('video[data-stream-video]').length === 0`), 15_000);
});

test("a window with its sound and a monitor shared at once reach the browser together", async () => {
  const win = track(await ShareWindow.open("window beside a monitor", WINDOW_TONE));
  const windowId = await shareWindow(page, win, true);
  await openPicker(page, "Экраны");
  const monitorId = (await waitFor("a monitor in the picker", async () => (await pickerRows(page))[0], 15_000)) as number;
  await shareRow(page, monitorId, false);
  await closePicker(page);

  const want = [`screen-audio:${windowId}`, `screen:${monitorId}`, `screen:${windowId}`].sort();
  let names: string[] = [];
  await waitFor("both shares and the window's sound at LiveKit", async () => {
    names = (await publishedTrackNames(stack, hostMember.id)).filter((x) => x.startsWith("screen")).sort();
    return names.length === want.length;
  }, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; tracks: ${names.join(", ")}`);
  });
  assert.deepEqual(names, want);
  await waitFor("two streams on the viewer's stage", async () => (await web.locator("video[data-stream-video]").count()) === 2, 30_000);
  await expectViewerHears(`[data-track-name="screen-audio:${windowId}"]`, (h) => h.levelDb > -40 && near(h.peakHz, WINDOW_TONE), "the window's tone in the share's sound");
  await web.screenshot({ path: `${RESULTS_DIR}/share-window-and-monitor-viewer.png` });
});

/**
 * An expression reading the first video element matching `selector`: how many of its sampled pixels
 * are lit and a checksum of them that changes when the picture moves; null before a frame is decoded.
 */
function frameExpression(selector: string): string {
  return `(() => {
    const v = document.querySelector(${JSON.stringify(selector)});
    if (!(v instanceof HTMLVideoElement) || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let lit = 0, sum = 0;
    for (let i = 0; i < d.length; i += 4 * 97) {
      const s = d[i] + d[i + 1] + d[i + 2];
      if (s > 60) lit++;
      sum = (sum * 31 + s) % 1000000007;
    }
    return { lit, sum };
  })()`;
}

test("the host's camera is watched in the browser with a moving picture", async () => {
  await host?.stop();
  // The engine's own fake camera: a moving test pattern. The host grants its page the camera itself.
  page = await startHostInCall([], { QTWEBENGINE_CHROMIUM_FLAGS: "--use-fake-device-for-media-stream" });
  await page.eval(`document.querySelector('button[aria-label="Включить камеру"]').click()`);
  // A failure's toast is gone after 7 s: what the wait saw on the way is what explains a timeout.
  const toastsSeen = new Set<string>();
  await waitFor("the host's camera on", async () => {
    for (const t of await toastTexts(page)) toastsSeen.add(t);
    return page.eval<boolean>(`!!document.querySelector('button[aria-label="Выключить камеру"]')`);
  }, 15_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; toasts: ${[...toastsSeen].join(" | ")}`);
  });

  const video = `[data-stream-tile="${hostMember.id}:camera"] video[data-stream-video]`;
  const sums = new Set<number>();
  let last: { lit: number; sum: number } | null = null;
  await waitFor("the host's camera moving in the browser", async () => {
    last = (await web.evaluate(frameExpression(video))) as { lit: number; sum: number } | null;
    if (last && last.lit > 100) sums.add(last.sum);
    return sums.size >= 3;
  }, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; distinct lit frames ${sums.size}, last ${JSON.stringify(last)}`);
  });
  await web.screenshot({ path: `${RESULTS_DIR}/host-camera-in-browser.png` });

  await page.eval(`document.querySelector('button[aria-label="Выключить камеру"]').click()`);
  await waitFor("the host's camera gone from the browser", async () => (await web.locator(video).count()) === 0, 15_000);
});

test("without a sound server for the share the picture goes on and the UI says the sound is unavailable", async () => {
  await host?.stop();
  page = await startHostInCall([], { PULSE_SERVER: "unix:/nonexistent/kelvra-no-sound" });
  const win = track(await ShareWindow.open("window without sound", WINDOW_TONE));
  const id = await shareWindow(page, win, true);
  await waitFor("the notice", async () => (await toastTexts(page)).includes("Звук демонстрации недоступен на этой системе"), 15_000);
  await expectQuadrantsOnViewerStage();
  const names = await publishedTrackNames(stack, hostMember.id);
  assert.ok(names.includes(`screen:${id}`) && !names.includes(`screen-audio:${id}`), names.join(", "));
});
