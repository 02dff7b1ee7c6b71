// Updates inside the real host against a local update server whose answers the test sets: each
// answer of the check and each way an installation ends reaches its text on purpose, and a signed
// update replaces the program file and starts the program again from it.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Host, HOST_BIN, type Page, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { UpdateServer } from "../lib/update-server.ts";

const VERSION = UpdateServer.VERSION;
const community = new CommunityServer();
const started: Host[] = [];
const updateServers: UpdateServer[] = [];

before(async () => {
  await community.start();
});
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
  for (const s of updateServers.splice(0)) await s.stop();
});
after(async () => {
  await community.dispose();
});

async function updateServer(server: UpdateServer = new UpdateServer()): Promise<UpdateServer> {
  await server.start();
  updateServers.push(server);
  return server;
}

async function signedIn(updates: UpdateServer, bin?: string): Promise<{ host: Host; page: Page }> {
  const host = new Host([], { bin, env: { KELVRA_UPDATE_ENDPOINT: updates.endpoint, KELVRA_UPDATE_PUBKEY: updates.key.publicKey } });
  started.push(host);
  const page = await pointAtServer(host, community.url);
  // The desktop session's Secret Service keeps the session an earlier test signed in with: the
  // program may start signed in already.
  const screen = await waitFor("the sign-in card or the main layout", () =>
    page.eval<string | null>(`document.querySelector('[data-testid="main-layout"]') ? "main"
      : document.querySelector('[data-testid="sign-in"] input[name="username"]') ? "sign-in" : null`), 30_000);
  if (screen === "sign-in") await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
  return { host, page };
}

// The button of the settings' "О программе" row, and the sidebar's offer (its text after the icon).
const rowButton = (page: Page) =>
  page.eval<{ text: string; disabled: boolean } | null>(`(() => {
    const b = document.querySelector('[data-testid="app-tab"] button.btn');
    return b ? { text: b.textContent.trim(), disabled: b.disabled } : null; })()`);
const sidebarOffer = (page: Page) =>
  page.eval<{ text: string; disabled: boolean } | null>(`(() => {
    const b = document.querySelector('[data-testid="update-button"]');
    return b ? { text: b.querySelector(":scope > span").textContent, disabled: b.disabled } : null; })()`);
const toasts = (page: Page) =>
  page.eval<string[]>(`[...document.querySelectorAll(".toasts .toast")].map((t) =>
    ["info", "success", "error"].find((kind) => t.classList.contains(kind)) + ": " + t.textContent.trim())`);
// Clears the toasts, so the next one is the answer to the next step.
const dismissToasts = (page: Page) => page.eval(`(document.querySelectorAll(".toasts .toast").forEach((t) => t.click()), true)`);

async function openAppTab(page: Page): Promise<void> {
  await page.eval(`document.querySelector('button[aria-label="Настройки"]').click()`);
  await waitFor("the settings window", () => page.eval<boolean>(`!!document.querySelector('[data-testid="settings-window"]')`));
  await page.eval(`document.querySelector('[data-testid="settings-window"] [data-tab="app"]').click()`);
  await waitFor("the app tab", () => page.eval<boolean>(`!!document.querySelector('[data-testid="app-tab"]')`));
}

async function pressRowButton(page: Page, text: string): Promise<void> {
  await waitFor(`the button "${text}"`, async () => (await rowButton(page))?.text === text);
  await dismissToasts(page);
  await page.eval(`document.querySelector('[data-testid="app-tab"] button.btn').click()`);
}

async function expectToast(page: Page, toast: string): Promise<void> {
  const shown = await waitFor(`the toast "${toast}"`, async () => {
    const list = await toasts(page);
    return list.length > 0 ? list : null;
  }, 30000);
  assert.deepEqual(shown, [toast]);
}

describe("updates inside the host", () => {
  test("each answer of the check and each failed installation shows its own text, and the offer stays", async () => {
    const updates = await updateServer();
    const { page } = await signedIn(updates);
    await openAppTab(page);

    // The server has nothing newer (204).
    await pressRowButton(page, "Проверить обновления");
    await expectToast(page, "info: Установлена последняя версия");
    assert.equal(await sidebarOffer(page), null);

    // The server fails, then answers something that is not a manifest.
    for (const answer of ["server error", "not a manifest"] as const) {
      updates.manifest = answer;
      await pressRowButton(page, "Проверить обновления");
      await expectToast(page, "error: Не удалось проверить обновления. Попробуйте позже");
      assert.equal(await sidebarOffer(page), null, answer);
    }

    // An offer turns the row's button into the update button and shows the sidebar's offer; no toast.
    updates.manifest = "offer, forged signature";
    await pressRowButton(page, "Проверить обновления");
    await waitFor("the update button", async () => (await rowButton(page))?.text === `Обновить до ${VERSION}`);
    assert.deepEqual(await sidebarOffer(page), { text: `Доступна версия ${VERSION}. Обновить`, disabled: false });
    assert.deepEqual(await toasts(page), []);

    // The package's signature is not the update key's: nothing is installed, the offer stays.
    await pressRowButton(page, `Обновить до ${VERSION}`);
    await expectToast(page, "error: Не удалось установить обновление");
    assert.deepEqual(await rowButton(page), { text: `Обновить до ${VERSION}`, disabled: false });
    assert.deepEqual(await sidebarOffer(page), { text: `Доступна версия ${VERSION}. Обновить`, disabled: false });

    // A download in flight shows its progress on both buttons (a quarter of the package is there);
    // the connection breaks: the offer stays for a retry.
    updates.package = "stall";
    await pressRowButton(page, `Обновить до ${VERSION}`);
    await waitFor("the progress", async () => (await rowButton(page))?.text === "Установка… 25%");
    assert.deepEqual(await rowButton(page), { text: "Установка… 25%", disabled: true });
    assert.deepEqual(await sidebarOffer(page), { text: "Обновление… 25%", disabled: true });
    updates.cut();
    await expectToast(page, "error: Не удалось установить обновление");
    assert.deepEqual(await sidebarOffer(page), { text: `Доступна версия ${VERSION}. Обновить`, disabled: false });

    // The package is gone from the server.
    updates.package = "missing";
    await pressRowButton(page, `Обновить до ${VERSION}`);
    await expectToast(page, "error: Не удалось установить обновление");
    assert.deepEqual(await rowButton(page), { text: `Обновить до ${VERSION}`, disabled: false });
  });

  test("a signed update replaces the program file and the program starts again from it", async () => {
    // The program runs from a copy of its own, which the installation replaces.
    const dir = mkdtempSync(join(tmpdir(), "kelvra-install-"));
    const program = join(dir, "kelvra-zav");
    copyFileSync(HOST_BIN, program);
    const marker = join(dir, "started-again");
    const packageBytes = Buffer.from(`#!/bin/sh\nprintf 'started with %s arguments\\n' "$#" > '${marker}'\n`);
    const updates = await updateServer(new UpdateServer(packageBytes));
    updates.manifest = "offer";

    // The silent check at start finds the update; the sidebar offers it.
    const { host, page } = await signedIn(updates, program);
    await waitFor("the sidebar's offer", async () => (await sidebarOffer(page))?.text === `Доступна версия ${VERSION}. Обновить`);
    await page.eval(`document.querySelector('[data-testid="update-button"]').click()`);

    assert.equal(await host.waitExit(30000), 0, "the program ends to start again");
    await waitFor("the new program file started", () => existsSync(marker), 15000);
    assert.equal(readFileSync(marker, "utf8"), "started with 0 arguments\n");
    assert.deepEqual(readFileSync(program), packageBytes);
    assert.ok((statSync(program).mode & 0o100) !== 0, "the new file is executable");
  });
});
