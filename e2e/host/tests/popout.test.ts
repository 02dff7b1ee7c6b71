// A stream popped out of the real host's main window into a window of its own: the picture reaches
// the pop-out over the local peer connection between the two windows, closing the pop-out brings the
// stream back to the stage, and the stream ending closes the pop-out.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import type { Browser, Page as BrowserPage } from "playwright-core";
import { closeActiveWindow, Host, type Page, visibleWindows, waitFor } from "../lib/host.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import {
  browserParticipant,
  FileMicrophone,
  joinInHost,
  joinVoiceInBrowser,
  launchBrowserWithMicrophone,
  seedCommunity,
  serveBuiltUi,
  startVoiceStack,
  TONE_SETTINGS,
  toneWav,
  type Member,
  type VoiceStack,
} from "../lib/voice.ts";

const CHANNEL = "кино";

let stack: VoiceStack;
let ui: { url: string; stop(): Promise<void> };
let mic: FileMicrophone;
let browser: Browser | undefined;
let host: Host | undefined;
let members: Member[];

before(async () => {
  mic = new FileMicrophone();
  mic.play(toneWav(440));
  [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
  members = await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser"]);
});

after(async () => {
  await host?.stop();
  await browser?.close();
  mic?.dispose();
  await Promise.all([ui?.stop(), stack?.stop()]);
});

/** Clicks the first button whose accessible label is `label` inside `scope` (a selector). */
const clickLabelled = (page: Page, scope: string, label: string) =>
  page.eval<boolean>(`(() => {
    const b = document.querySelector(${JSON.stringify(`${scope} button[aria-label="${label}"]`)});
    if (b) b.click();
    return !!b;
  })()`);

const videoWidth = (page: Page, selector: string) =>
  page.eval<number>(`document.querySelector(${JSON.stringify(selector)})?.videoWidth ?? 0`);

/** Frames decoded by a video element so far, and how many distinct colours a small copy of its picture has. */
const pictureOf = (page: Page, selector: string) =>
  page.eval<{ frames: number; colours: number }>(`(() => {
    const v = document.querySelector(${JSON.stringify(selector)});
    if (!(v instanceof HTMLVideoElement)) return { frames: -1, colours: 0 };
    const c = document.createElement("canvas");
    c.width = 64;
    c.height = 36;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0, 64, 36);
    const d = g.getImageData(0, 0, 64, 36).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add((d[i] >> 4) * 256 + (d[i + 1] >> 4) * 16 + (d[i + 2] >> 4));
    return { frames: v.getVideoPlaybackQuality().totalVideoFrames, colours: seen.size };
  })()`);

/** The pop-out's video shows a moving picture: `frames` more frames come and the picture is not one flat colour. */
async function expectMovingPicture(page: Page, selector: string, frames = 5): Promise<void> {
  let first = -1;
  let last = { frames: -1, colours: 0 };
  await waitFor(
    "a moving picture",
    async () => {
      last = await pictureOf(page, selector);
      if (first < 0) first = last.frames;
      return first >= 0 && last.frames > first + frames && last.colours > 3;
    },
    15_000,
  ).catch((e: unknown) => {
    throw new Error(`${String(e)}; last ${JSON.stringify(last)}`);
  });
}

async function popOut(page: Page, cameraKey: string): Promise<Page> {
  await waitFor("the pop-out button on the stage", () => clickLabelled(page, `[data-testid="stage-main"][data-stream="${cameraKey}"]`, "Открепить в окно"));
  await waitFor("the stage's notice", () => page.eval<boolean>(`!!document.querySelector('[data-testid="popped-out"]')`));
  return host!.page("popout=", 30_000);
}

async function cameraOn(web: BrowserPage, on: boolean): Promise<void> {
  await web.getByRole("button", { name: on ? "Включить камеру" : "Выключить камеру" }).click();
}

test("a camera popped out of the host gets its picture, comes back when closed and closes when the stream ends", async () => {
  const [hostMember, webMember] = members as [Member, Member];
  host = new Host([]);
  const page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);

  browser = await launchBrowserWithMicrophone(toneWav(880));
  const web = await browserParticipant(browser, ui.url, stack.url, webMember);
  await joinInHost(page, CHANNEL);
  await joinVoiceInBrowser(web, CHANNEL);
  await cameraOn(web, true);

  // The host watches the browser's camera on its stage.
  const cameraKey = `${webMember.id}:camera`;
  await waitFor("the camera tile in the host", () =>
    page.eval<boolean>(`(() => {
      const tile = document.querySelector('[aria-label="Камера ${webMember.username}"]');
      if (tile) tile.click();
      return !!tile;
    })()`), 30_000);
  await waitFor("the camera on the stage", () => videoWidth(page, `[data-testid="stage-main"][data-stream="${cameraKey}"] video`), 30_000);

  // Popped out: the pop-out's video gets frames over the local connection; the stage shows the notice
  // and the main window keeps a hidden video sized for the pop-out.
  const started = performance.now();
  let popout = await popOut(page, cameraKey);
  await waitFor("frames in the pop-out", () => videoWidth(popout, "[data-popout-video]"), 30_000);
  console.log(`pop-out: first frame ${Math.round(performance.now() - started)} ms after the click`);
  await expectMovingPicture(popout, "[data-popout-video]");
  // The main window's hidden video follows the size the pop-out reports for its picture.
  const shown = await popout.eval<{ w: number; h: number }>(`(() => {
    const v = document.querySelector("[data-popout-video]");
    return { w: Math.round(v.clientWidth), h: Math.round(v.clientHeight) };
  })()`);
  const sizerOf = () =>
    page.eval<{ w: number; h: number; opacity: string }>(`(() => {
      const v = document.querySelector('[data-popout-sizer="${cameraKey}"]');
      return v && { w: v.offsetWidth, h: v.offsetHeight, opacity: getComputedStyle(v).opacity };
    })()`);
  await waitFor("the hidden video at the pop-out's size", async () => {
    const s = await sizerOf();
    return s && s.w === shown.w && s.h === shown.h && s.opacity === "0";
  });
  await popout.screenshot("popout-camera.png");

  // The main window put away: the pop-out is what the user watches now, and its picture goes on.
  const [mainId] = visibleWindows("Kelvra Zav");
  assert.ok(mainId, "the main window is shown");
  execFileSync("xdotool", ["windowminimize", "--sync", mainId]);
  await waitFor("the main page hidden", () => page.eval<boolean>("document.visibilityState === 'hidden'"));
  // Seconds of frames: long after the call would have paused the video of a page in the background.
  await expectMovingPicture(popout, "[data-popout-video]", 90);
  execFileSync("xdotool", ["windowactivate", "--sync", mainId]);
  await waitFor("the main page shown again", () => page.eval<boolean>("document.visibilityState === 'visible'"));

  // Closing the pop-out with the system close button brings the stream back to the stage.
  const [windowId] = await waitFor("the pop-out window", () => {
    const ids = visibleWindows(webMember.username);
    return ids.length ? ids : null;
  });
  popout.close();
  await closeActiveWindow(windowId!);
  await waitFor("the stream back on the stage", () => videoWidth(page, `[data-testid="stage-main"][data-stream="${cameraKey}"] video`), 30_000);
  const noticeGone = () => page.eval<boolean>(`!document.querySelector('[data-testid="popped-out"]')`);
  await waitFor("the notice gone from the stage", noticeGone);

  // Popped out again, then the camera goes off: the pop-out window closes by itself.
  popout = await popOut(page, cameraKey);
  await waitFor("frames in the pop-out again", () => videoWidth(popout, "[data-popout-video]"), 30_000);
  popout.close();
  await cameraOn(web, false);
  await waitFor("the pop-out window gone", async () => {
    const listed = await page.invoke("window:list");
    return JSON.stringify(listed.value) === JSON.stringify(["main"]);
  }, 15_000);
});
