// The settings window in a plain browser: tabs, the requested tab, controls writing the settings record.
import { test, expect } from "../../fixtures";
import type { Page } from "@playwright/test";

const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("kelvra.settings.v1") ?? "{}") as Record<string, unknown>);

test("opens on the asked tab; every control writes its field at once", async ({ openApp, signIn, newUser }) => {
  const member = await newUser("set");
  const page = await openApp();
  await signIn(page, member);

  await page.getByRole("button", { name: "Настройки звука" }).click();
  const window = page.getByTestId("settings-window");
  await expect(window.getByTestId("voice-tab")).toBeVisible();
  await expect(window.getByRole("button", { name: "Голос" })).toHaveAttribute("aria-current", "page");
  await expect(window.getByRole("button")).toContainText(["Аккаунт", "Голос", "Видео", "Приложение"]);

  const voice = window.getByTestId("voice-tab");
  await expect(voice.getByLabel("Микрофон", { exact: true }).locator("option").first()).toHaveText("По умолчанию");
  await voice.getByRole("switch", { name: "Звуки событий" }).click();
  await voice.getByRole("radio", { name: "Выкл" }).click();
  await expect(voice).toContainText("Звук микрофона как есть");
  await voice.getByRole("radio", { name: "Рация" }).click();
  await expect(voice).toContainText("Только пока это окно в фокусе");
  // push-to-talk key: Escape keeps the old key, a lone Shift is ignored, Ctrl+V is taken
  const key = voice.getByTestId("ptt-key");
  await expect(key).toHaveText("F9");
  await key.click();
  await expect(key).toHaveText("Нажмите клавишу… (Esc — отмена)");
  await page.keyboard.press("Escape");
  await expect(key).toHaveText("F9");
  await expect(window).toBeVisible();
  await key.click();
  await page.keyboard.press("Shift");
  await expect(key).toHaveText("Нажмите клавишу… (Esc — отмена)");
  await page.keyboard.press("Control+KeyV");
  await expect(key).toHaveText("Ctrl+V");
  expect(await stored(page)).toMatchObject({ voiceSounds: false, noiseMode: "off", inputMode: "ptt", pttKey: "Control+KeyV" });

  // voice activation with a manual threshold: the meter is a slider, Home and End reach the ends
  await voice.getByRole("radio", { name: "По голосу" }).click();
  const meter = voice.locator('[data-testid="level-meter"][role="slider"]');
  await expect(meter).toHaveCount(0);
  await voice.getByRole("switch", { name: "Авточувствительность" }).click();
  await meter.focus();
  await page.keyboard.press("Home");
  await expect(voice).toContainText("-80 дБ");
  await page.keyboard.press("Shift+ArrowRight");
  await expect(voice).toContainText("-75 дБ");
  await page.keyboard.press("End");
  await expect(voice).toContainText("-20 дБ");
  expect(await stored(page)).toMatchObject({ inputMode: "vad", autoSensitivity: false, vadThresholdDb: -20 });

  await window.getByRole("button", { name: "Видео" }).click();
  const video = window.getByTestId("video-tab");
  await video.getByLabel("Качество демонстрации").selectOption("1440p30");
  await video.getByLabel("Качество камеры").selectOption("1080p");
  // outside the host there is no capture protection switch
  await expect(video.getByRole("switch")).toHaveCount(0);

  await window.getByRole("button", { name: "Приложение" }).click();
  const app = window.getByTestId("app-tab");
  await expect(app).toContainText("Когда окно не в фокусе");
  await expect(app).toContainText("Напрямую, а если не выходит — через сервер");
  await app.getByRole("switch", { name: "Уведомления" }).click();
  await app.getByLabel("Соединение").selectOption("relay");
  await expect(app).toContainText("Голос всегда идёт через сервер");
  // outside the host: no autostart, no tray switch, no update check
  await expect(app.getByRole("switch")).toHaveCount(1);
  await expect(app.getByRole("button", { name: "Проверить обновления" })).toHaveCount(0);
  // Outside the desktop host there is no program version to name (the host e2e checks it there).
  await expect(app.getByTestId("version-row")).toContainText("Kelvra Zav");

  expect(await stored(page)).toMatchObject({ screenProfile: "1440p30", cameraResolution: "1080p", notifications: false, networkMode: "relay" });
  await page.reload();
  await page.getByRole("button", { name: "Настройки", exact: true }).click();
  await expect(page.getByTestId("account-tab")).toBeVisible();
  await page.getByTestId("settings-window").getByRole("button", { name: "Приложение" }).click();
  await expect(page.getByRole("switch", { name: "Уведомления" })).toHaveAttribute("aria-checked", "false");
});
