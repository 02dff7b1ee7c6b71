// Screen sharing from the real host in a Wayland session into the real LiveKit server, watched by a
// browser: the user opens the system's dialog from the source picker (the test portal's backend
// "chooses" its window, a PipeWire node of a known colour), shares it, and the viewer's stage shows
// that colour, in AV1 and in the VP8 backup alike; the desktop ending the cast stops the share with
// the closed window's notice. A window sway can tell (the one of the cast's size) is shared with its
// own application's sound while another application plays louder; where it cannot tell, the row says
// the window's sound cannot be shared.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Browser, Page as BrowserPage } from "playwright-core";
import { Host, type Page, RESULTS_DIR, waitFor } from "../lib/host.ts";
import {
  closePicker,
  openPicker,
  pickerRows,
  pictureExpression,
  publishedTrackNames,
  RECEIVED_VIDEO_CODECS,
  shareRow,
  toastTexts,
  TonePlayer,
  WITHOUT_AV1,
  type Picture,
} from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { testPortal, ToneWindow } from "../lib/wayland.ts";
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

const CHANNEL = "эфир";
const STAGE_VIDEO = '[data-testid="stage-main"] video';
// The test backend's window: 800×600 of #c04020.
const WINDOW_COLOUR = [0xc0, 0x40, 0x20];
const WINDOW_SIZE = { width: 800, height: 600 };
const WINDOW_TONE = 440;
const OTHER_APP_TONE = 1000;
const SOUND_UNKNOWN = "Звук этого окна передать нельзя: рабочий стол не сообщает, какой программе оно принадлежит";

let stack: VoiceStack;
let ui: { url: string; stop(): Promise<void> };
let browser: Browser | undefined;
let web: BrowserPage;
let host: Host | undefined;
let page: Page;
let hostMember: Member;
let av1LessMember: Member;


before(async () => {
  [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
  let webMember: Member;
  [hostMember, webMember, av1LessMember] = (await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser", "oldviewer"])) as [Member, Member, Member];
  browser = await launchBrowserWithMicrophone(toneWav(200));
  web = await browserParticipant(browser, ui.url, stack.url, webMember);
  await joinVoiceInBrowser(web, CHANNEL);
  host = new Host([]);
  page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);
  await joinVoiceInHost(page, CHANNEL);
});

after(async () => {
  await host?.stop();
  await browser?.close();
  await Promise.all([ui?.stop(), stack?.stop()]);
});

test("a window chosen in the system's dialog reaches the browser with its pixels, and ends with the closed window's notice", async () => {
  testPortal("Choose", "2");
  await openPicker(page, "Экраны");
  await waitFor("the system dialog's button", () =>
    page.eval<boolean>(`document.querySelector('[data-testid="system-picker"]')?.textContent.trim() === "Выбрать экран или окно…"`));
  await page.eval(`document.querySelector('[data-testid="system-picker"]').click()`);
  // The chosen window is listed on the windows tab, which the picker shows, with its preview.
  const id = (await waitFor("the chosen window's row", async () => (await pickerRows(page, "Окно 1"))[0], 15_000)) as number;
  assert.ok(id >= 0x40000000, `a window id: ${id}`);
  assert.ok(await page.eval<boolean>(`[...document.querySelectorAll('[role="tab"]')].find((t) => t.getAttribute('aria-selected') === 'true')?.textContent.trim() === "Окна"`));
  await waitFor("the row's preview", () => page.eval<boolean>(`!!document.querySelector('[data-source-row="${id}"] img')`), 15_000);
  await page.screenshot("wayland-picker.png");
  await shareRow(page, id, false);
  await closePicker(page);

  // A colour away from both ends of the range, so that a picture stretched or squeezed in range
  // (a red of 192 shown as 219) is told apart.
  const picture = await expectWindowColour(web, "the window's colour on the viewer's stage", 21);
  assert.deepEqual([picture.width, picture.height], [800, 600]);
  await web.screenshot({ path: `${RESULTS_DIR}/wayland-share-viewer.png` });
  // A viewer whose engine does not decode AV1 gets the VP8 backup, in the same colour.
  const av1Less = await browserParticipant(browser!, ui.url, stack.url, av1LessMember);
  try {
    await av1Less.evaluate(WITHOUT_AV1);
    await joinVoiceInBrowser(av1Less, CHANNEL);
    await expectWindowColour(av1Less, "the window's colour on the stage of the viewer without AV1", 8);
    assert.deepEqual(await av1Less.evaluate(RECEIVED_VIDEO_CODECS), ["video/VP8"]);
  } finally {
    await av1Less.context().close();
  }
  assert.ok((await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`));

  // The desktop ends the cast (the user stopped it there): the share stops as a closed window's does.
  testPortal("Revoke");
  await waitFor("the notice", async () => (await toastTexts(page)).includes("Окно закрыто — демонстрация остановлена"), 15_000);
  await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`), 15_000);
  assert.ok(host!.running, host!.log.slice(-2000));
});

/**
 * Waits until `viewer`'s stage shows the window's colour within `tolerance` on each channel. The
 * window's red arrives through VP8 as 195/63/33, through AV1 as 207/74/33 (the viewer's engine reads
 * AV1 without colour information with another matrix); planes left in full range arrive as 205/56/23
 * and 219/69/23.
 */
async function expectWindowColour(viewer: BrowserPage, what: string, tolerance: number): Promise<Picture> {
  let last: Picture | null = null;
  await waitFor(what, async () => {
    last = (await viewer.evaluate(pictureExpression(STAGE_VIDEO, [[0.5, 0.5], [0.2, 0.2], [0.8, 0.8]]))) as Picture | null;
    return !!last && last.colours.every((c) => c.every((v, k) => Math.abs(v - WINDOW_COLOUR[k]!) <= tolerance));
  }, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; last picture ${JSON.stringify(last)}`);
  });
  return last!;
}

/** Opens the system's dialog from the picker and waits for the chosen window's row; its id. */
async function pickPortalWindow(): Promise<number> {
  testPortal("Choose", "2");
  await openPicker(page, "Экраны");
  await waitFor("the system dialog's button", () => page.eval<boolean>(`!!document.querySelector('[data-testid="system-picker"]')`));
  await page.eval(`document.querySelector('[data-testid="system-picker"]').click()`);
  return (await waitFor("the chosen window's row", async () => (await pickerRows(page, "Окно"))[0], 15_000)) as number;
}

const rowText = (id: number) => page.eval<string>(`document.querySelector('[data-source-row="${id}"]').textContent`);

test("a window chosen in the system's dialog that sway can tell is shared with its own application's sound, not another's", async () => {
  // The other application is louder than the window (-1 against -6 dB): the whole mix would be its tone.
  const other = TonePlayer.play(OTHER_APP_TONE, -1);
  const win = await ToneWindow.open("kelvra-tone-window", WINDOW_TONE, WINDOW_SIZE);
  try {
    const id = await pickPortalWindow();
    const text = await rowText(id);
    assert.ok(text.includes("foot · Окно"), `the row names the window's application: ${text}`);
    assert.ok(!text.includes(SOUND_UNKNOWN), text);
    await shareRow(page, id, true);
    await closePicker(page);

    let last: Heard | undefined;
    await waitFor("the window's tone in the share's sound", async () => {
      last = (await web.evaluate(hearElementExpression(`[data-track-name="screen-audio:${id}"]`, 700))) as Heard;
      return last.levelDb > -40 && Math.abs(last.peakHz - WINDOW_TONE) < 30;
    }, 30_000).catch((e: unknown) => {
      throw new Error(`${String(e)}; last: ${last?.levelDb.toFixed(1)} dB at ${Math.round(last?.peakHz ?? 0)} Hz`);
    });
    assert.ok(Math.abs(last!.peakHz - OTHER_APP_TONE) >= 30);
    assert.deepEqual((await publishedTrackNames(stack, hostMember.id)).filter((n) => n.startsWith("screen")).sort(), [`screen-audio:${id}`, `screen:${id}`]);

    testPortal("Revoke");
    await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).some((n) => n.endsWith(`:${id}`)), 15_000);
  } finally {
    await Promise.all([win.stop(), other.stop()]);
  }
});

test("where the desktop cannot tell whose the chosen window is, its row says its sound cannot be shared", async () => {
  // Two windows of the cast's size: which of them was chosen cannot be told.
  const wins: ToneWindow[] = [];
  try {
    // Opened inside so that a window that does not come up does not leave the other one running.
    wins.push(await ToneWindow.open("kelvra-tone-window-a", WINDOW_TONE, WINDOW_SIZE));
    wins.push(await ToneWindow.open("kelvra-tone-window-b", OTHER_APP_TONE, WINDOW_SIZE));
    const id = await pickPortalWindow();
    await waitFor("the row's notice", async () => (await rowText(id)).includes(SOUND_UNKNOWN));
    assert.ok(await page.eval<boolean>(`document.querySelector('[data-source-row="${id}"] [role="switch"]').disabled`), "the sound switch is off limits");
    await shareRow(page, id, false);
    await closePicker(page);
    await waitFor("the share at LiveKit", async () => (await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`), 15_000);
    assert.ok(!(await publishedTrackNames(stack, hostMember.id)).includes(`screen-audio:${id}`));
    testPortal("Revoke");
    await waitFor("the share to leave LiveKit", async () => !(await publishedTrackNames(stack, hostMember.id)).includes(`screen:${id}`), 15_000);
  } finally {
    await Promise.all(wins.map((w) => w.stop()));
  }
});
