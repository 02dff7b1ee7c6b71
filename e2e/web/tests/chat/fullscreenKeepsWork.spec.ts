// Full screen on the call stage hides the chat, but what the user was doing there goes on: pictures
// waiting for their upload (one of them on its way), the text being typed and a running voice recording
// are all still there when full screen ends, and the pictures all arrive.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";
import { joinVoice, signedInMember } from "../../fixtures/callMembers";
import { dropPictures } from "../../fixtures/pictures";

test.describe.configure({ mode: "serial", timeout: 180_000 });

let server: VoiceServer;
let ui: UiServer;
let browser: Browser | undefined;

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
});

test.afterAll(async () => {
  await browser?.close();
  await Promise.all([ui?.stop(), server?.stop()]);
});

const stageInFullscreen = (page: Page) => page.evaluate(() => document.fullscreenElement?.hasAttribute("data-call-root") ?? false);

/** Puts the watched stream in full screen, runs `meanwhile` there, and leaves full screen again. */
async function throughFullscreen(page: Page, meanwhile: () => Promise<void>): Promise<void> {
  const main = page.getByTestId("stage-main");
  await main.hover();
  await main.getByRole("button", { name: "На весь экран" }).click();
  await expect.poll(() => stageInFullscreen(page)).toBe(true);
  await expect(page.locator("[data-chat-drop]")).toBeHidden();
  await meanwhile();
  await main.hover();
  await main.getByRole("button", { name: "Выйти из полноэкранного режима" }).click();
  await expect.poll(() => page.evaluate(() => document.fullscreenElement === null)).toBe(true);
  await expect(page.locator("[data-chat-drop]")).toBeVisible();
}

test("pictures on their way, typed text and a running recording outlast full screen", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `работа-${Date.now() % 100000}`;
  const created = await api.call<{ id: string }>("POST", "/api/channels", { name: channel }, admin);
  expect(created.status).toBe(200);
  browser = await launchWithMicrophone(toneWav(440));
  const me = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "fsw");
  const page = me.page;
  await joinVoice(me, channel);
  await page.getByRole("button", { name: "Включить камеру" }).click();
  await page.locator(`[data-stream-tile="${me.id}:camera"]`).click();
  await expect(page.getByTestId("stage-main")).toHaveAttribute("data-stream", `${me.id}:camera`);

  // The first upload is held on its way until the end; the other two wait behind it in the queue.
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  let firstOnItsWay!: () => void;
  const onItsWay = new Promise<void>((resolve) => (firstOnItsWay = resolve));
  let uploads = 0;
  await page.route("**/api/channels/*/attachments*", async (route) => {
    if (uploads++ === 0) {
      firstOnItsWay();
      await released;
    }
    await route.continue();
  });

  await dropPictures(page, [
    { name: "первая.png", w: 64, h: 48 },
    { name: "вторая.png", w: 48, h: 64 },
    { name: "третья.png", w: 80, h: 40 },
  ]);
  await expect(page.locator("[data-queued]")).toHaveCount(3);
  await page.getByRole("button", { name: "Отправить" }).click();
  await onItsWay;
  const pending = page.locator('[data-pending="sending"]');
  await expect(pending).toHaveCount(3);
  const field = page.getByRole("textbox", { name: "Сообщение" });
  await field.fill("ещё не отправлено");

  // Keys pressed in full screen do not reach the hidden composer.
  await throughFullscreen(page, () => page.keyboard.type("мимо"));
  await expect.soft(field).toHaveValue("ещё не отправлено");
  await expect.soft(pending).toHaveCount(3);
  expect(uploads).toBe(1);

  // A recording needs an empty composer; it goes on through full screen.
  await field.fill("");
  await page.getByRole("button", { name: "Записать голосовое сообщение" }).click();
  const recorder = page.getByRole("group", { name: "Запись голосового сообщения" });
  await expect(recorder.getByText(/^0:0[1-9]$/)).toBeVisible({ timeout: 10_000 });
  await throughFullscreen(page, async () => {});
  await expect.soft(recorder).toBeVisible();
  await expect(recorder.getByText(/^0:0[2-9]$/)).toBeVisible({ timeout: 10_000 });
  await recorder.getByRole("button", { name: "Отправить" }).click();
  await expect(recorder).toHaveCount(0);

  release();
  await expect(page.locator("[data-pending]")).toHaveCount(0, { timeout: 20_000 });
  const messages = await api.call<Array<{ kind: string; attachment: { duration_ms: number | null } | null }>>(
    "GET",
    `/api/channels/${created.body.id}/messages?limit=50`,
    undefined,
    admin,
  );
  expect(messages.body.filter((m) => m.kind === "image")).toHaveLength(3);
  const voice = messages.body.filter((m) => m.kind === "voice");
  expect(voice).toHaveLength(1);
  expect(voice[0].attachment!.duration_ms).toBeGreaterThanOrEqual(2000);
});

test("the message list comes back on the message it showed, or at the bottom", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `лента-${Date.now() % 100000}`;
  const created = await api.call<{ id: string }>("POST", "/api/channels", { name: channel }, admin);
  expect(created.status).toBe(200);
  for (let i = 1; i <= 40; i++) await api.call("POST", `/api/channels/${created.body.id}/messages`, { body: `строка ${i}` }, admin);
  browser ??= await launchWithMicrophone(toneWav(440));
  const me = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "lenta");
  const page = me.page;
  await joinVoice(me, channel);
  await page.getByRole("button", { name: "Включить камеру" }).click();
  await page.locator(`[data-stream-tile="${me.id}:camera"]`).click();
  await expect(page.getByTestId("stage-main")).toHaveAttribute("data-stream", `${me.id}:camera`);
  const list = page.getByTestId("message-list");
  await expect(list.getByText("строка 40", { exact: true })).toBeVisible();

  // Scrolled up to an older message: its text is where it was in the list's view.
  const text = list.getByText("строка 12", { exact: true });
  const topOf = () => text.evaluate((el) => Math.round(el.getBoundingClientRect().top - el.closest("[data-testid=message-list]")!.getBoundingClientRect().top));
  await text.evaluate(async (el) => {
    el.scrollIntoView({ block: "start" });
    // The list handles the scroll event with the next frames.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  const before = await topOf();
  await throughFullscreen(page, async () => {});
  await expect.poll(topOf).toBe(before);

  // At the bottom: still at the bottom.
  const bottomGap = () => list.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
  await list.evaluate(async (el) => {
    el.scrollTop = el.scrollHeight;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  expect(await bottomGap()).toBeLessThanOrEqual(1);
  await throughFullscreen(page, async () => {});
  await expect.poll(bottomGap).toBeLessThanOrEqual(1);
});
