// Updates inside the real host. Against a local update server whose answers the test sets: each
// answer of the check and each way an installation ends reaches its text on purpose. Then the
// release channel as a community runs it: the program installed per user, the community server
// publishing a signed new version from its release folder, the program installing it, starting
// again as the new version and still signed in.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Host, HOST_BIN, type Page, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { PerUserInstall, ReleaseKey, UpdateServer, packageOf, publish } from "../lib/update-server.ts";

const VERSION = UpdateServer.VERSION;
// The community server's release folder (empty at first: no update). The server reads the setting
// from the environment it is started with.
const releasesDir = mkdtempSync(join(tmpdir(), "kelvra-releases-"));
process.env.KELVRA_RELEASES_DIR = releasesDir;
const community = new CommunityServer();
const started: Host[] = [];
const updateServers: UpdateServer[] = [];
const cleanups: (() => void | Promise<void>)[] = [];

before(async () => {
  await community.start();
});
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
  for (const s of updateServers.splice(0)) await s.stop();
  for (const c of cleanups.splice(0).reverse()) await c();
});
after(async () => {
  await community.dispose();
  rmSync(releasesDir, { recursive: true, force: true });
});

async function updateServer(server: UpdateServer = new UpdateServer()): Promise<UpdateServer> {
  await server.start();
  updateServers.push(server);
  return server;
}

function perUserInstall(version: string): PerUserInstall {
  const install = new PerUserInstall(version, HOST_BIN);
  cleanups.push(() => install.dispose());
  return install;
}

// Started through the installation's launcher, pointed at the community server and signed in.
async function signedIn(install: PerUserInstall, endpoint: string, publicKey: string, env: Record<string, string> = {}): Promise<{ host: Host; page: Page }> {
  const host = new Host([], { bin: install.launcher, home: install.home, env: { KELVRA_UPDATE_ENDPOINT: endpoint, KELVRA_UPDATE_PUBKEY: publicKey, ...env } });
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

// Processes of the program that run with this host's temporary folder (a relaunched one among them).
function programProcesses(host: Host): { pid: number; exe: string }[] {
  const out: { pid: number; exe: string }[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readlinkSync(`/proc/${entry}/exe`);
      if (!exe.endsWith("/kelvra-zav")) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`TMPDIR=${host.tmp}`)) out.push({ pid: Number(entry), exe });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

async function stopProcess(pid: number): Promise<void> {
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  await waitFor(`process ${pid} gone`, () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  }, 15000).catch(() => process.kill(pid, "SIGKILL"));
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
// The version row's hint and the sidebar's notice (a copy that does not install updates itself).
const rowHint = (page: Page) =>
  page.eval<string | null>(`document.querySelector('[data-testid="version-row"] .hint')?.textContent.trim() ?? null`);
const sidebarNotice = (page: Page) =>
  page.eval<string | null>(`document.querySelector('[data-testid="update-notice"] span')?.textContent ?? null`);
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
    const install = perUserInstall("0.1.8");
    const { host, page } = await signedIn(install, updates.endpoint, updates.key.publicKey);
    await openAppTab(page);
    // The row names the version the program was built as (the project's version).
    const built = /project\(kelvra_desktop VERSION (\S+)/.exec(readFileSync(new URL("../../../host/CMakeLists.txt", import.meta.url), "utf8"))?.[1];
    assert.equal(await page.eval<string>(`document.querySelector('[data-testid="version-row"] .title').textContent`), `Kelvra Zav ${built}`);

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

    // Signed with the right key, but not a package of the program: refused when unpacking.
    updates.package = "whole";
    updates.manifest = "offer";
    await pressRowButton(page, `Обновить до ${VERSION}`);
    await expectToast(page, "error: Не удалось установить обновление");
    assert.deepEqual(await rowButton(page), { text: `Обновить до ${VERSION}`, disabled: false });

    assert.ok(host.running, "the program keeps running");
    assert.equal(install.current(), "versions/0.1.8");
    assert.deepEqual(install.versions(), ["0.1.8"], "nothing left behind");
  });

  test("the community server publishes the next version signed: installed with progress, started again as it, still signed in", async () => {
    const install = perUserInstall("0.1.8");
    mkdirSync(join(install.root, "versions/0.1.6")); // older than the previous version: goes at the next start
    const key = new ReleaseKey();
    const stranger = new ReleaseKey();
    cleanups.push(() => key.dispose(), () => stranger.dispose());
    const endpoint = `${community.url}/vid/latest.json`;
    const packages = mkdtempSync(join(tmpdir(), "kelvra-packages-"));
    cleanups.push(() => rmSync(packages, { recursive: true, force: true }));
    const next = packageOf("0.1.9", HOST_BIN, packages);

    const { host, page } = await signedIn(install, endpoint, key.publicKey);
    await openAppTab(page);
    // The release folder is empty: no update.
    await pressRowButton(page, "Проверить обновления");
    await expectToast(page, "info: Установлена последняя версия");

    // Published signed by another key: shown, but refused; the old program keeps running.
    publish({ version: "0.1.9", packageFile: next, key: stranger, releasesDir, updateUrl: endpoint });
    await pressRowButton(page, "Проверить обновления");
    await pressRowButton(page, "Обновить до 0.1.9");
    await expectToast(page, "error: Не удалось установить обновление");
    assert.deepEqual(await sidebarOffer(page), { text: "Доступна версия 0.1.9. Обновить", disabled: false });
    assert.ok(host.running);
    assert.equal(install.current(), "versions/0.1.8");

    // Published again, signed by the release key: the sidebar's offer installs it with progress.
    publish({ version: "0.1.9", packageFile: next, key, releasesDir, updateUrl: endpoint });
    await page.eval(`(() => { window.__labels = [];
      const record = () => { const b = document.querySelector('[data-testid="app-tab"] button.btn');
        const t = b && b.textContent.trim(); if (t && window.__labels.at(-1) !== t) window.__labels.push(t); };
      new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
      document.querySelector('[data-testid="update-button"]').click(); return true; })()`);
    let labels: string[] = [];
    const exited = host.waitExit(120_000);
    const deadline = Date.now() + 120_000;
    while (host.running && Date.now() < deadline) {
      // A page whose program has ended never answers: each look gets a moment only.
      const look = page.eval<string[]>("window.__labels").catch(() => null);
      labels = (await Promise.race([look, new Promise<null>((r) => setTimeout(() => r(null), 300))])) ?? labels;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await exited, 0, "the program ends to start again");
    const percents = labels.map((l) => /^Установка… (\d+)%$/.exec(l)?.[1]).filter((p) => p !== undefined).map(Number);
    assert.ok(percents.length > 0, `the download's progress was shown: ${labels.join(" | ")}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "progress only grows");

    // Whatever started again goes when the test ends (it holds the old program's output open).
    cleanups.push(async () => {
      for (const p of programProcesses(host)) await stopProcess(p.pid);
    });
    // Started again through the launcher, from the new version's folder.
    const newProgram = join(install.root, "versions/0.1.9/kelvra-zav");
    const relaunched = await waitFor("the program started again as 0.1.9", () => programProcesses(host).find((p) => p.exe === newProgram), 30_000);
    assert.deepEqual(programProcesses(host), [relaunched], "the old program is gone");
    assert.equal(install.current(), "versions/0.1.9");
    const again = await host.page("kelvra://app/index.html", 30_000);
    await waitFor("signed in without signing in again", () =>
      again.eval<boolean>(`!!document.querySelector('[data-testid="main-layout"]')`), 30_000);
    // It is 0.1.9 now: the same offer is no longer newer.
    await openAppTab(again);
    await pressRowButton(again, "Проверить обновления");
    await expectToast(again, "info: Установлена последняя версия");
    // What the start tidied: only the previous version stays beside the running one.
    await waitFor("0.1.6 removed", () => !install.versions().includes("0.1.6"));
    assert.deepEqual(install.versions(), ["0.1.8", "0.1.9"]);
    again.close();
  });

  test("a system-wide installation shows the new version and leaves installing it to the package manager", async () => {
    const updates = await updateServer();
    updates.manifest = "offer";
    const { page } = await signedIn(perUserInstall("0.1.8"), updates.endpoint, updates.key.publicKey, { KELVRA_UPDATE_AS_SYSTEM_PACKAGE: "1" });
    const notice = `Доступна версия ${VERSION}. Обновите программу через менеджер пакетов системы`;
    await waitFor("the sidebar's notice", async () => (await sidebarNotice(page)) === notice);
    assert.equal(await sidebarOffer(page), null, "no update button");
    await openAppTab(page);
    await waitFor("the version row's hint", async () => (await rowHint(page)) === notice);
    assert.equal(await rowButton(page), null, "nothing to press");
    assert.equal(updates.packageRequests, 0, "nothing downloaded");
  });

  test("a build without an update server says so and offers no check", async () => {
    const { page } = await signedIn(perUserInstall("0.1.8"), "", "");
    await openAppTab(page);
    await waitFor("the version row's hint", async () =>
      (await rowHint(page)) === "В этой сборке обновления выключены: сервер обновлений при сборке не задан");
    assert.equal(await rowButton(page), null, "no check to press");
    assert.equal(await sidebarOffer(page), null);
  });
});
