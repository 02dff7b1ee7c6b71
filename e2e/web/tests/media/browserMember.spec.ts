// A member with only a browser: the community server serves the web client at its own address, with
// the desktop client's content security policy; the member signs in there, chats, talks, and shares a
// screen through the browser's own picker, which another member watches.
import fs from "node:fs";
import { test, expect, type Browser } from "@playwright/test";
import { joinVoice, signedInMember } from "../../fixtures/callMembers";
import { ServerApi } from "../../fixtures/serverApi";
import { uniqueName } from "../../fixtures";
import { ADMIN_PASSWORD, buildUi } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 180_000 });

let server: VoiceServer;
let webDir: string;
const browsers: Browser[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  webDir = await buildUi();
  server = await startVoiceServer({ KELVRA_WEB_DIR: webDir });
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await server?.stop();
  fs.rmSync(webDir, { recursive: true, force: true });
});

test("the server's own address serves the client: a browser member signs in, chats, talks and shares a screen", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = uniqueName("браузер");
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  expect((await api.call<{ web: boolean }>("GET", "/api/health")).body.web).toBe(true);

  // The browser member: nothing stored, the page's own address is the server.
  const name = uniqueName("web");
  await api.register(admin, name, "password-123");
  const browser = await launchWithMicrophone(toneWav(500));
  browsers.push(browser);
  const context = await browser.newContext({ locale: "ru-RU", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => localStorage.setItem("kelvra.settings.v1", JSON.stringify({ noiseMode: "off", echoCancellation: false, autoGain: false })));
  const page = await context.newPage();
  const answer = await page.goto(server.url);
  expect(answer?.headers()["content-security-policy"]).toContain("default-src 'self'");
  for (const path of ["/../package.json", "/%2e%2e/package.json", "/api/nothing"]) expect((await page.request.get(server.url + path)).status(), path).toBe(404);
  const card = page.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(name);
  await card.getByLabel("Пароль", { exact: true }).fill("password-123");
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");

  // Another member (also served by the server) sees the message and the share.
  const other = await signedInMember(browser, api, admin, { server: server.url, ui: server.url }, "viewer");
  await page.locator(`[data-channel="${channel}"] button.row`).click();
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.fill("привет из браузера");
  await box.press("Enter");
  await other.page.locator(`[data-channel="${channel}"] button.row`).click();
  await expect(other.page.getByTestId("message-list").getByText("привет из браузера")).toBeVisible();

  await page.getByRole("button", { name: "Подключиться к голосу" }).click();
  await expect(page.getByTestId("voice-status")).toHaveText("Голос подключён", { timeout: 20_000 });
  await joinVoice(other, channel);
  const share = page.getByRole("button", { name: "Демонстрация экрана" });
  await share.click();
  await expect(share).toHaveAttribute("aria-pressed", "true");
  await expect(page.getByRole("dialog", { name: "Демонстрация экрана" })).toHaveCount(0);
  await expect
    .poll(() => other.page.evaluate(() => [...document.querySelectorAll<HTMLVideoElement>("video[data-stream-video]")].some((v) => v.videoWidth > 0)), { timeout: 30_000 })
    .toBe(true);

  await share.click();
  await expect(share).toHaveAttribute("aria-pressed", "false");
  await expect.poll(() => other.page.locator("video[data-stream-video]").count(), { timeout: 15_000 }).toBe(0);
});
