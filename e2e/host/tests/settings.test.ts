// The settings window inside the real host: the server chosen on the sign-in card, autostart through the
// XDG entry, the close-to-tray switch deciding what closing the window does, the capture switch's hint.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { clickTray, closeActiveWindow, Host, type Page, trayIcon, visibleWindows, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";

const TITLE = "Kelvra Zav";
const server = new CommunityServer();
const started: Host[] = [];

before(async () => {
  await server.start();
});
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
});
after(async () => {
  await server.dispose();
});

const click = (page: Page, selector: string) =>
  page.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) throw new Error("no " + ${JSON.stringify(selector)}); el.click(); })()`);
const text = (page: Page, selector: string) => page.eval<string>(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? ""`);
const exists = (page: Page, selector: string) => page.eval<boolean>(`!!document.querySelector(${JSON.stringify(selector)})`);
const switchState = (page: Page, name: string) =>
  page.eval<string | null>(`document.querySelector('[role="switch"][aria-label=${JSON.stringify(name)}]')?.getAttribute("aria-checked") ?? null`);

async function typeInto(page: Page, selector: string, value: string): Promise<void> {
  await page.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); el.focus(); el.select(); })()`);
  await page.send("Input.insertText", { text: value });
}

// Points the sign-in card at the test's server through its own control, then signs in as the administrator.
async function signInThroughServerControl(page: Page): Promise<void> {
  await waitFor("the sign-in card", () => exists(page, '[data-testid="server-control"]'));
  assert.equal(await page.eval("window.__KELVRA_BRIDGE__.defaultServer"), "http://127.0.0.1:8080", "the built-in address");
  assert.match(await text(page, '[data-testid="server-control"]'), /Сервер: 127\.0\.0\.1:8080/);
  await click(page, '[data-testid="server-control"] button');
  await typeInto(page, '[data-testid="server-control"] input', server.url);
  await click(page, '[data-testid="server-control"] .btn.primary');
  const host = new URL(server.url).host;
  await waitFor("the new server shown", async () => (await text(page, '[data-testid="server-control"]')).includes(`Сервер: ${host}`));

  await typeInto(page, '[data-testid="sign-in"] input[name="username"]', ADMIN_USERNAME);
  await typeInto(page, '[data-testid="sign-in"] input[name="password"]', ADMIN_PASSWORD);
  await click(page, '[data-testid="sign-in"] button[type="submit"]');
  await waitFor("the main layout", () => exists(page, '[data-testid="main-layout"]'));
  await waitFor("the realtime connection", () => exists(page, '[data-testid="realtime-dot"].online'));
}

async function openTab(page: Page, tab: string): Promise<void> {
  if (!(await exists(page, '[data-testid="settings-window"]'))) await click(page, 'button[aria-label="Настройки"]');
  await waitFor("the settings window", () => exists(page, '[data-testid="settings-window"]'));
  await click(page, `[data-testid="settings-window"] [data-tab="${tab}"]`);
}

describe("settings inside the host", () => {
  test("autostart on writes the XDG entry and off removes it; the tray switch decides what closing does", async () => {
    const host = new Host([]);
    started.push(host);
    const page = await host.page();
    await signInThroughServerControl(page);
    await openTab(page, "app");
    await waitFor("the app tab", () => exists(page, '[data-testid="app-tab"]'));

    const entry = join(host.home, ".config/autostart/app.kelvra.vid.desktop");
    assert.equal(await switchState(page, "Автозапуск"), "false");
    assert.equal(existsSync(entry), false);
    await click(page, '[role="switch"][aria-label="Автозапуск"]');
    await waitFor("the autostart entry", () => existsSync(entry));
    await waitFor("the switch on", async () => (await switchState(page, "Автозапуск")) === "true");
    assert.match(readFileSync(entry, "utf8"), /^Exec=.*--minimized$/m);
    assert.equal(await page.eval(`JSON.parse(localStorage.getItem("kelvra.settings.v1")).autostart`), true);
    await click(page, '[role="switch"][aria-label="Автозапуск"]');
    await waitFor("the entry removed", () => !existsSync(entry));
    await waitFor("the switch off", async () => (await switchState(page, "Автозапуск")) === "false");

    // tray on (the default): closing hides the window and the program keeps running
    assert.equal(await switchState(page, "В трей"), "true");
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    await closeActiveWindow(id!);
    await waitFor("hidden by the close", () => visibleWindows(TITLE).length === 0);
    assert.equal(host.running, true);
    assert.ok(trayIcon());

    // tray off: closing ends the program
    await clickTray(1);
    const [shown] = await waitFor("shown again", () => visibleWindows(TITLE));
    await click(page, '[role="switch"][aria-label="В трей"]');
    await waitFor("the switch off", async () => (await switchState(page, "В трей")) === "false");
    await closeActiveWindow(shown!);
    assert.equal(await host.waitExit(), 0, "closing with the tray switch off ends the program");
  });

  test("the capture switch is there with a hint that is honest about X11, and push-to-talk's hint", async () => {
    const host = new Host([]);
    started.push(host);
    const page = await host.page();
    await signInThroughServerControl(page);
    await openTab(page, "video");
    await waitFor("the video tab", () => exists(page, '[data-testid="video-tab"]'));
    assert.equal(await switchState(page, "Скрывать приложение в демонстрации"), "false");
    assert.match(await text(page, '[data-testid="video-tab"]'), /Зрители не видят окно, скриншоты других программ видят/);
    await click(page, '[role="switch"][aria-label="Скрывать приложение в демонстрации"]');
    await waitFor("the switch on", async () => (await switchState(page, "Скрывать приложение в демонстрации")) === "true");
    assert.equal(await page.eval(`JSON.parse(localStorage.getItem("kelvra.settings.v1")).captureProtection`), true);

    // push-to-talk is a system-wide shortcut inside the host
    await openTab(page, "voice");
    await waitFor("the voice tab", () => exists(page, '[data-testid="voice-tab"]'));
    await page.eval(`[...document.querySelectorAll('[data-testid="voice-tab"] [role="radio"]')].find((b) => b.textContent.trim() === "Рация").click()`);
    await waitFor("the push-to-talk hint", async () => (await text(page, '[data-testid="voice-tab"]')).includes("Работает и в играх"));
    // (the update check's answers: update.test.ts, against a local update server)
  });
});
