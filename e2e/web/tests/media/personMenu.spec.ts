// The person menu of someone in one's call offers their camera and screen and puts the chosen one on
// the stage.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";
import { joinVoice, publishCanvasScreen, signedInMember, type CallMember } from "../../fixtures/callMembers";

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

/** Opens the person menu on `of` in the call section of the members panel of `page`. */
async function personMenu(page: Page, of: CallMember) {
  await page.getByTestId("members-panel").locator(`[data-member="${of.name}"]`).click({ button: "right" });
  const menu = page.getByRole("menu");
  await expect(menu).toBeVisible();
  return menu;
}

test("the person menu watches that person's camera or screen", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `люди-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  browser = await launchWithMicrophone(toneWav(440));
  const anna = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "anna");
  const oleg = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, "oleg");
  await joinVoice(anna, channel);
  await joinVoice(oleg, channel);
  const page = anna.page;
  const main = page.getByTestId("stage-main");

  // Nothing streams yet: only the volume entries.
  let menu = await personMenu(page, oleg);
  await expect(menu.getByRole("slider", { name: "Громкость" })).toBeVisible();
  await expect(menu.getByRole("menuitem")).toHaveCount(0);
  await page.keyboard.press("Escape");
  await expect(menu).toHaveCount(0);

  // A camera: "Смотреть камеру" puts it on the stage (a camera never comes up by itself).
  await oleg.page.getByRole("button", { name: "Включить камеру" }).click();
  await expect(page.locator(`[data-stream-tile="${oleg.id}:camera"]`)).toBeVisible({ timeout: 20_000 });
  menu = await personMenu(page, oleg);
  await expect(menu.getByRole("menuitem")).toHaveText(["Смотреть камеру"]);
  await menu.getByRole("menuitem", { name: "Смотреть камеру" }).click();
  await expect(main).toHaveAttribute("data-stream", `${oleg.id}:camera`);

  // A screen as well: the camera stays watched until "Смотреть экран" is chosen.
  await publishCanvasScreen(oleg.page, 7);
  const screenTile = page.locator('[data-kind="screen"]');
  await expect(screenTile).toHaveCount(1, { timeout: 20_000 });
  const screenKey = await screenTile.getAttribute("data-stream-tile");
  await expect(main).toHaveAttribute("data-stream", `${oleg.id}:camera`);
  menu = await personMenu(page, oleg);
  await expect(menu.getByRole("menuitem")).toHaveText(["Смотреть камеру", "Смотреть экран"]);
  await menu.getByRole("menuitem", { name: "Смотреть экран" }).click();
  await expect(main).toHaveAttribute("data-stream", screenKey!);
});
