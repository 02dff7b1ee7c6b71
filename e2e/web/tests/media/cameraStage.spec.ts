// Watching a camera through the real LiveKit server: one member turns on Chromium's fake camera, the
// other sees its stream, puts it on the stage and receives decoded frames (sampled pixels), then uses
// full screen and the strip of the other streams.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { joinVoice, signedInMember, type CallMember } from "../../fixtures/callMembers";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 180_000 });

let server: VoiceServer;
let ui: UiServer;
const browsers: Browser[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), server?.stop()]);
});

/** A member with Chromium's fake camera and a microphone playing a tone, in a browser of their own. */
async function person(api: ServerApi, admin: string, prefix: string): Promise<CallMember> {
  const browser = await launchWithMicrophone(toneWav(440));
  browsers.push(browser);
  return signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, prefix, { cameraResolution: "480p" });
}

interface Picture {
  width: number;
  height: number;
  /** Distinct coarse colours over a 16×9 grid of samples. */
  colours: number;
  /** Mean of all sampled channels, to tell two moments apart. */
  signature: number[];
}

/** Samples the decoded picture of a video element through a canvas. */
function samplePicture(page: Page, selector: string): Promise<Picture> {
  return page.evaluate((sel) => {
    const video = document.querySelector<HTMLVideoElement>(sel);
    if (!video || video.videoWidth === 0) return { width: 0, height: 0, colours: 0, signature: [] };
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 90;
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(video, 0, 0, 160, 90);
    const data = ctx.getImageData(0, 0, 160, 90).data;
    const seen = new Set<number>();
    const signature: number[] = [];
    for (let y = 5; y < 90; y += 10) {
      for (let x = 5; x < 160; x += 10) {
        const i = (y * 160 + x) * 4;
        seen.add(((data[i]! >> 5) << 6) | ((data[i + 1]! >> 5) << 3) | (data[i + 2]! >> 5));
        signature.push(data[i]! + data[i + 1]! + data[i + 2]!);
      }
    }
    return { width: video.videoWidth, height: video.videoHeight, colours: seen.size, signature };
  }, selector);
}

test("a camera shows up for the other member, plays on the stage, goes full screen and into the strip", async ({}, testInfo) => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `кино-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  const anna = await person(api, admin, "anna");
  const oleg = await person(api, admin, "oleg");
  await joinVoice(anna, channel);
  await joinVoice(oleg, channel);

  // Anna's camera: her own tile is mirrored and called "Вы".
  await anna.page.getByRole("button", { name: "Включить камеру" }).click();
  await expect(anna.page.getByRole("button", { name: "Выключить камеру" })).toBeVisible({ timeout: 15_000 });
  const own = anna.page.locator(`[data-stream-tile="${anna.id}:camera"]`);
  await expect(own).toBeVisible();
  await expect(own).toContainText("Вы");
  await expect(own.locator("video")).toHaveClass(/mirror/);

  // Oleg gets the camera entry in the grid; cameras never come on stage by themselves.
  const tile = oleg.page.locator(`[data-stream-tile="${anna.id}:camera"]`);
  await expect(tile).toBeVisible({ timeout: 20_000 });
  await expect(tile).toHaveAttribute("aria-label", `Камера ${anna.name}`);
  await expect(oleg.page.getByTestId("stage-grid")).toBeVisible();
  await expect(oleg.page.getByTestId("stage-main")).toHaveCount(0);

  // Watching it: the main view plays decoded frames of the fake camera's moving pattern.
  await tile.click();
  const main = oleg.page.getByTestId("stage-main");
  await expect(main).toHaveAttribute("data-stream", `${anna.id}:camera`);
  await expect(main.getByRole("status", { name: "Загрузка видео" })).toHaveCount(0, { timeout: 20_000 });
  const video = '[data-testid="stage-main"] video';
  let first: Picture = { width: 0, height: 0, colours: 0, signature: [] };
  await expect.poll(async () => (first = await samplePicture(oleg.page, video)).colours, { timeout: 20_000 }).toBeGreaterThan(3);
  expect(first.width).toBeGreaterThan(0);
  await expect
    .poll(async () => {
      const later = await samplePicture(oleg.page, video);
      return later.signature.some((v, i) => Math.abs(v - (first.signature[i] ?? v)) > 30);
    }, { timeout: 10_000 })
    .toBe(true);
  await oleg.page.screenshot({ path: testInfo.outputPath("stage-camera.png") });

  // Full screen: the call root fills the screen with the floating call bar; leaving restores the chat.
  await main.hover();
  await main.getByRole("button", { name: "На весь экран" }).click();
  await expect.poll(() => oleg.page.evaluate(() => document.fullscreenElement?.hasAttribute("data-call-root") ?? false)).toBe(true);
  await expect(oleg.page.getByTestId("floating-call-bar")).toBeVisible();
  await oleg.page.mouse.move(300, 300);
  await oleg.page.screenshot({ path: testInfo.outputPath("stage-fullscreen.png") });
  await oleg.page.getByRole("button", { name: "Выйти из полного экрана" }).click();
  await expect.poll(() => oleg.page.evaluate(() => document.fullscreenElement === null)).toBe(true);
  await expect(oleg.page.getByTestId("floating-call-bar")).toHaveCount(0);

  // Oleg's own camera joins the strip below the watched one; the strip folds and remembers it.
  await oleg.page.getByRole("button", { name: "Включить камеру" }).click();
  const strip = oleg.page.getByTestId("stage-strip");
  await expect(strip.locator(`[data-stream-tile="${oleg.id}:camera"]`)).toBeVisible({ timeout: 15_000 });
  await oleg.page.getByRole("button", { name: "Скрыть остальные" }).click();
  await expect(strip).toHaveCount(0);
  await expect(oleg.page.getByRole("button", { name: "Показать остальные, 1" })).toBeVisible();
  expect(await oleg.page.evaluate(() => localStorage.getItem("kelvra.call.stripCollapsed"))).toBe("1");
  await oleg.page.getByRole("button", { name: "Показать остальные, 1" }).click();
  await expect(strip).toBeVisible();
  await oleg.page.screenshot({ path: testInfo.outputPath("stage-strip.png") });

  // Anna puts Oleg's camera on her stage from his camera icon in the call's member list.
  await anna.page.locator(`[data-member="${oleg.name}"]`).getByRole("button", { name: "Смотреть камеру" }).click();
  await expect(anna.page.getByTestId("stage-main")).toHaveAttribute("data-stream", `${oleg.id}:camera`);

  // Outside the desktop host the browser's own picker chooses the screen (Chromium's fake one answers
  // at once); the button stops the share again.
  const share = oleg.page.getByRole("button", { name: "Демонстрация экрана" });
  await share.click();
  await expect(share).toHaveAttribute("aria-pressed", "true");
  await expect(oleg.page.getByRole("dialog", { name: "Демонстрация экрана" })).toHaveCount(0);
  await share.click();
  await expect(share).toHaveAttribute("aria-pressed", "false");

  // Anna switches her camera off: her tile leaves Oleg's stage, his own camera remains.
  await anna.page.getByRole("button", { name: "Выключить камеру" }).click();
  await expect(tile).toHaveCount(0, { timeout: 15_000 });
  await expect(oleg.page.getByTestId("stage-main")).toHaveAttribute("data-stream", `${oleg.id}:camera`);
});
