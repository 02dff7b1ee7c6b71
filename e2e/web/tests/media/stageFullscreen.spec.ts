// The page-wide layers while a watched stream is in full screen: the browser draws only the full-screen
// element and what is inside it, so toasts, confirmations and the context menu must open inside it and
// be usable there.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";
import { joinVoice, signedInMember } from "../../fixtures/callMembers";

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

/** Whether the element drawn at the centre of the first match of `selector` belongs to it. */
function drawnOnTop(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((sel) => {
    const layer = document.querySelector(sel);
    if (!layer) return false;
    const r = layer.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && r.height > 0 && !!hit && layer.contains(hit);
  }, selector);
}
const MENU = "[data-context-menu]";

test("toasts, a confirmation and the stream menu are drawn and work in full screen", async ({}, testInfo) => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `экран-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  browser = await launchWithMicrophone(toneWav(440));
  const me = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "fs");
  const page = me.page;
  await joinVoice(me, channel);

  await page.getByRole("button", { name: "Включить камеру" }).click();
  await page.locator(`[data-stream-tile="${me.id}:camera"]`).click();
  const main = page.getByTestId("stage-main");
  await expect(main).toHaveAttribute("data-stream", `${me.id}:camera`);
  await main.hover();
  await main.getByRole("button", { name: "На весь экран" }).click();
  await expect.poll(() => page.evaluate(() => document.fullscreenElement?.hasAttribute("data-call-root") ?? false)).toBe(true);

  // A toast and a confirmation raised meanwhile are drawn on top.
  await page.evaluate(async () => {
    const { toasts } = await import("/core/toasts.svelte.ts" as string);
    (toasts as { info(t: string): number }).info("Проверка уведомления");
  });
  await expect.poll(() => drawnOnTop(page, ".toast")).toBe(true);
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/core/confirmDialog.svelte.ts" as string);
    void (confirmDialog as { ask(r: object): Promise<boolean> }).ask({ title: "Проверка", message: "Подтвердить?" });
  });
  await expect.poll(() => drawnOnTop(page, "[role=alertdialog]")).toBe(true);
  await page.getByRole("alertdialog", { name: "Проверка" }).getByRole("button", { name: "Отмена" }).click();
  await expect(page.getByRole("alertdialog")).toHaveCount(0);
  expect(await page.evaluate(() => document.fullscreenElement?.hasAttribute("data-call-root") ?? false)).toBe(true);

  // Right click on the stage: the menu is drawn on top, inside the full-screen element.
  await main.click({ button: "right", position: { x: 200, y: 200 } });
  const menu = page.getByRole("menu");
  await expect(menu).toBeVisible();
  await expect.poll(() => drawnOnTop(page, MENU)).toBe(true);
  expect(await page.evaluate(() => !!document.fullscreenElement?.querySelector("[data-context-menu]"))).toBe(true);
  await page.screenshot({ path: testInfo.outputPath("fullscreen-menu.png") });

  // Its items work there: leaving full screen from the menu.
  await menu.getByRole("menuitem", { name: "Выйти из полноэкранного режима" }).click();
  await expect.poll(() => page.evaluate(() => document.fullscreenElement === null)).toBe(true);
  await expect(menu).toHaveCount(0);

  // Back in the window the menu opens in its usual place.
  await main.click({ button: "right", position: { x: 100, y: 100 } });
  await expect(menu).toBeVisible();
  await expect.poll(() => drawnOnTop(page, MENU)).toBe(true);
  expect(await page.evaluate(() => !document.querySelector("[data-call-root] [data-context-menu]"))).toBe(true);
});
