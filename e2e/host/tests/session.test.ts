// The signed-in session in the real host: sign-in against a real community server, the refresh token
// kept in the desktop's Secret Service across restarts, sign-out, a desktop without a Secret Service,
// and a start from the autostart entry.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { Host, HOST_BIN, key, openTrayMenu, type Page, rootScreenshot, trayIcon, visibleWindows, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer, nonLoopbackAddress } from "../lib/server.ts";
import { SessionBus, clearVault, storeVaultSecret, vaultItemCount, vaultSecret } from "../lib/keyring.ts";

const TITLE = "Kelvra Zav";
const VAULT_UNAVAILABLE = "Couldn't access platform secure storage: ";

const server = new CommunityServer();
const started: Host[] = [];
function launch(args: string[], opts?: ConstructorParameters<typeof Host>[1]): Host {
  const h = new Host(args, opts);
  started.push(h);
  return h;
}

before(async () => {
  await server.start();
  clearVault();
});
// A failed test must not leave its windows behind for the next one.
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
});
after(async () => {
  await server.dispose();
  clearVault();
});

type Screen = "sign-in" | "main" | "forced" | "splash";

// Which screen the UI shows now.
function screen(page: Page): Promise<Screen> {
  return page.eval<Screen>(`(() => {
    if (document.querySelector('[data-testid="main-layout"]')) return "main";
    if (document.querySelector('[data-testid="sign-in"]')) return "sign-in";
    if (document.querySelector('[data-testid="forced-change"]')) return "forced";
    return "splash";
  })()`);
}

function readIfExists(path: string): string | null {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null;
  }
}

// Whether the profile's web storage files (the engine's "Local Storage" database) hold `text`.
function webStorageOnDiskHas(home: string, text: string): boolean {
  const needle = Buffer.from(text);
  return readdirSync(home, { recursive: true, encoding: "utf8" })
    .filter((f) => f.includes("Local Storage/leveldb/") && /\.(log|ldb)$/.test(f))
    .some((f) => {
      try {
        return readFileSync(join(home, f)).includes(needle);
      } catch {
        return false; // replaced meanwhile
      }
    });
}

async function settledScreen(page: Page): Promise<Screen> {
  return waitFor("the UI to leave the splash", async () => {
    const s = await screen(page);
    return s === "splash" ? null : s;
  });
}

// The main page, pointed at the test's community server (the override is kept in the profile's storage).
async function pagePointedAtServer(host: Host, url = server.url): Promise<Page> {
  const page = await host.page();
  await page.eval(`(() => { localStorage.setItem("kelvra.apiUrl", ${JSON.stringify(url)}); window.__kelvraStale = true; location.reload(); })()`);
  page.close();
  // The reload is asynchronous: until it replaces the document, the old one (still pointed at the
  // default server) answers too.
  const fresh = await host.page();
  await waitFor("the reloaded page", () => fresh.eval<boolean>("!window.__kelvraStale && !!window.__KELVRA_BRIDGE__"));
  return fresh;
}

// Types into a field of the sign-in card the way a keyboard does (trusted input events).
async function typeInto(page: Page, selector: string, text: string): Promise<void> {
  await page.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); el.focus(); el.select(); })()`);
  await page.send("Input.insertText", { text });
}

async function signIn(page: Page, username: string, password: string): Promise<void> {
  assert.equal(await settledScreen(page), "sign-in");
  await typeInto(page, '[data-testid="sign-in"] input[name="username"]', username);
  await typeInto(page, '[data-testid="sign-in"] input[name="password"]', password);
  await page.eval(`document.querySelector('[data-testid="sign-in"] button[type="submit"]').click()`);
  try {
    await waitFor("the main layout", async () => (await screen(page)) === "main");
  } catch (e) {
    const shown = await page.eval<string>(`document.querySelector('[data-testid="sign-in"] [role="alert"]')?.textContent ?? ""`);
    throw new Error(`${String(e)}; the sign-in card says: "${shown}"`);
  }
}

const meBarName = (page: Page) => page.eval<string>(`document.querySelector('[data-testid="me-bar"] .me-name')?.textContent ?? ""`);

// Quits through the tray menu's "Выйти" (the second entry) and answers the exit status.
async function quitFromTray(host: Host): Promise<number | null> {
  await openTrayMenu();
  key("Down", "Down", "Return");
  return host.waitExit();
}

describe("sign-in and the stored session", () => {
  let home = "";
  let tmp = "";
  let firstToken = "";

  test("the sign-in screen renders in the host's engine, the administrator signs in and sees the main layout", async () => {
    const host = launch([]);
    ({ home, tmp } = host);
    const page = await pagePointedAtServer(host);
    assert.match(await page.eval<string>("navigator.userAgent"), /Chrome\/102\./, "the embedded engine");
    assert.equal(await settledScreen(page), "sign-in");
    assert.equal(await page.eval("!!document.querySelector('[data-testid=\"sign-in\"] .offline')"), false, "the server is reachable");
    await page.screenshot("session-sign-in.png");

    await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    await waitFor("the user's name in the me-bar", async () => (await meBarName(page)) === ADMIN_USERNAME);
    await waitFor("main window shown", () => visibleWindows(TITLE).length > 0);
    await page.painted();
    await page.screenshot("session-main-layout.png");
    rootScreenshot("session-main-layout-desktop.png");

    const stored = await page.invoke("session_load");
    assert.equal(stored.ok, true);
    assert.equal(typeof stored.value, "string");
    firstToken = stored.value as string;
    assert.ok(firstToken.length > 0);
    assert.equal(vaultSecret(), firstToken, "the desktop's Secret Service holds the same token");
    assert.equal(vaultItemCount(), 1, "exactly one entry");
    assert.equal(await page.eval(`sessionStorage.getItem("kelvra.dev.refresh")`), null, "never in web storage");
    assert.equal(await page.eval(`JSON.stringify(localStorage).includes(${JSON.stringify(firstToken)})`), false, "never in web storage");
    page.close();

    assert.equal(await quitFromTray(host), 0, '"Выйти" ends the program with status 0');
    assert.equal(vaultSecret(), firstToken, "quitting keeps the entry");
  });

  test("after a restart the main layout appears without typing; the rotated token replaces the stored one", async () => {
    assert.ok(home && firstToken, "needs the signed-in profile of the previous test");
    const host = launch([], { home, tmp });
    const page = await host.page();
    assert.equal(await settledScreen(page), "main", "restored from the Secret Service");
    await waitFor("the user's name in the me-bar", async () => (await meBarName(page)) === ADMIN_USERNAME);
    await page.painted();
    await page.screenshot("session-restored.png");

    // Every refresh rotates the token; the start-up refresh must have stored the new one.
    const rotated = await waitFor("the rotated token stored", () => {
      const now = vaultSecret();
      return now && now !== firstToken ? now : null;
    });
    assert.deepEqual(await page.invoke("session_load"), { ok: true, value: rotated });
    assert.equal(vaultItemCount(), 1, "replaced, not added");
    // A retry with the token just used (a lost answer) gets the same rotated pair back for a short while.
    const retry = await server.post("/api/auth/refresh", { refresh_token: firstToken });
    assert.equal(retry.status, 200, "a retry within the grace is answered");
    assert.equal((retry.body as { refresh_token?: string }).refresh_token, rotated, "with the same rotated token");
    // Once that pair has been rotated again, the old token is a stolen one: the whole session ends.
    const next = await server.post("/api/auth/refresh", { refresh_token: rotated });
    assert.equal(next.status, 200, "the current token rotates");
    const newest = (next.body as { refresh_token?: string }).refresh_token;
    assert.ok(newest && newest !== rotated, "to a new token");
    assert.equal((await server.post("/api/auth/refresh", { refresh_token: firstToken })).status, 401, "the used token is refused");
    assert.equal((await server.post("/api/auth/refresh", { refresh_token: newest })).status, 401, "the session ended");
    page.close();
    await host.stop();
  });

  test("sign-out returns to sign-in and removes the entry from the Secret Service", async () => {
    assert.ok(home, "needs the signed-in profile of the previous tests");
    const ended = vaultSecret();
    const host = launch([], { home, tmp });
    const page = await host.page();
    // The previous test's replay ended the stored session; sign in again in the same profile.
    await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    const token = await waitFor("the new session stored", () => {
      const now = vaultSecret();
      return now && now !== ended ? now : null;
    });
    assert.equal(vaultItemCount(), 1);

    await page.eval(`document.querySelector('[data-testid="me-bar"] button[aria-label="Настройки"]').click()`);
    await waitFor("the settings window", () => page.eval<boolean>(`!!document.querySelector('[data-testid="settings-window"]')`));
    await page.eval(`[...document.querySelectorAll('[data-testid="settings-window"] button')].find((b) => b.textContent.trim() === "Выйти из аккаунта").click()`);
    await waitFor("the sign-in screen", async () => (await screen(page)) === "sign-in");

    await waitFor("the entry removed", () => vaultSecret() === null);
    assert.equal(vaultItemCount(), 0, "secret-tool finds nothing");
    assert.deepEqual(await page.invoke("session_load"), { ok: true, value: null }, "null, not an empty text");
    assert.equal((await server.post("/api/auth/refresh", { refresh_token: token })).status, 401, "the server ended the session");
    page.close();
    await host.stop();

    const again = launch([], { home, tmp });
    const next = await again.page();
    assert.equal(await settledScreen(next), "sign-in", "a signed-out user stays signed out after a restart");
    next.close();
    await again.stop();
  });
});

describe("the end of the desktop session", () => {
  test("ended by SIGTERM, as at log-out: the next start is still signed in to the same server", async () => {
    const host = launch([]);
    const page = await pagePointedAtServer(host);
    await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    // The engine writes web storage to disk some time after the page changed it.
    await waitFor("the server address in the profile's web storage on disk", () => webStorageOnDiskHas(host.home, server.url));
    page.close();
    host.proc.kill("SIGTERM");
    assert.equal(await host.waitExit(), 0, "a clean exit");

    const again = launch([], { home: host.home, tmp: host.tmp });
    const p = await again.page();
    assert.equal(await p.eval(`localStorage.getItem("kelvra.apiUrl")`), server.url, "the server address override survives");
    assert.equal(await settledScreen(p), "main");
    p.close();
    await again.stop();
    clearVault();
  });
});

describe("start-up with a stored token the server no longer knows or cannot be reached", () => {
  test("a revoked token: sign-in screen, and the stale entry is removed", async () => {
    storeVaultSecret("not-a-token-this-server-issued");
    const host = launch([]);
    const page = await pagePointedAtServer(host);
    assert.equal(await settledScreen(page), "sign-in");
    await waitFor("the stale entry removed", () => vaultSecret() === null);
    page.close();
    await host.stop();
  });

  test("the server down: sign-in screen with the offline line, the entry is kept for the next start", async () => {
    const host = launch([]);
    const page = await pagePointedAtServer(host);
    await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    const token = vaultSecret();
    assert.ok(token);
    page.close();
    assert.equal(await quitFromTray(host), 0);

    await server.stop();
    try {
      const offline = launch([], { home: host.home, tmp: host.tmp });
      const p = await offline.page();
      assert.equal(await settledScreen(p), "sign-in");
      await waitFor("the offline line", () => p.eval<boolean>(`!!document.querySelector('[data-testid="sign-in"] .offline')`));
      assert.equal(vaultSecret(), token, "the token stays");
      p.close();
      await offline.stop();
    } finally {
      await server.start();
    }

    const back = launch([], { home: host.home, tmp: host.tmp });
    const p = await back.page();
    assert.equal(await settledScreen(p), "main", "restored once the server is back");
    p.close();
    await back.stop();
    clearVault();
  });
});

// Communities run their servers on other machines, usually over plain http: to the browser engine
// that is a different thing from loopback, which it trusts as if it were secure.
describe("a community server on another machine over plain http", () => {
  const address = nonLoopbackAddress();
  const remote = new CommunityServer(address);
  before(async () => {
    if (address) await remote.start();
  });
  after(() => remote.dispose());

  test("signs in, and live changes arrive over the realtime socket", { skip: !address && "no address but loopback here" }, async () => {
    const host = launch([]);
    const page = await pagePointedAtServer(host, `${address}:${new URL(remote.url).port}`);
    assert.equal(await settledScreen(page), "sign-in");
    assert.equal(await page.eval("!!document.querySelector('[data-testid=\"sign-in\"] .offline')"), false, "the server is reachable");
    await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);

    const login = await remote.post("/api/auth/login", { username: ADMIN_USERNAME, password: ADMIN_PASSWORD });
    const token = (login.body as { access_token: string }).access_token;
    const name = `удалённый-${Date.now()}`;
    const created = await fetch(`${remote.url}/api/channels`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({ name }),
    });
    assert.equal(created.status, 200, await created.text());
    await waitFor("the new channel in the list", () => page.eval<boolean>(`document.body.innerText.includes(${JSON.stringify(name)})`));
    page.close();
    await host.stop();
    clearVault();
  });
});

describe("a desktop without a Secret Service", () => {
  const bus = new SessionBus();
  before(() => bus.start());
  after(() => bus.stop());

  // The host is started on the bare bus; the entry that the real keyring holds stays out of its reach.
  const launchOnBareBus = (): Host => launch([], { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });

  test("the session commands fail with the access prefix and the UI stays on the sign-in screen", async () => {
    storeVaultSecret("a-token-on-the-real-desktop");
    try {
      const host = launchOnBareBus();
      const page = await pagePointedAtServer(host);
      assert.equal(await settledScreen(page), "sign-in");
      assert.equal(await page.eval(`!!document.querySelector('[data-testid="sign-in"] .offline')`), false);

      for (const [command, args] of [["session_load", {}], ["session_save", { refreshToken: "x" }], ["session_clear", {}]] as const) {
        const r = await page.invoke(command, args);
        assert.equal(r.ok, false, `${command} fails`);
        assert.ok(r.error?.startsWith(VAULT_UNAVAILABLE), `${command}: ${r.error}`);
        assert.ok(r.error!.length > VAULT_UNAVAILABLE.length, `${command} says why`);
        assert.ok(!r.error!.includes("a-token-on-the-real-desktop"));
      }
      assert.equal(await screen(page), "sign-in", "the UI stayed on the sign-in screen meanwhile");

      // Signing in still works; only the restore at the next start is lost.
      await signIn(page, ADMIN_USERNAME, ADMIN_PASSWORD);
      assert.equal(vaultSecret(), "a-token-on-the-real-desktop", "the real keyring was never touched");
      assert.ok(!host.log.includes("a-token-on-the-real-desktop"));
      page.close();
      await host.stop();
    } finally {
      clearVault();
    }
  });
});

describe("autostart", () => {
  test("the program started with the autostart entry's command line shows no window and sits in the tray", async () => {
    const setup = launch(["--minimized"]);
    const page = await setup.page();
    assert.deepEqual(await page.invoke("autostart:enable"), { ok: true, value: null });
    // Read once it is whole: the last line ends with a line break.
    const entry = await waitFor("the complete autostart entry", () => {
      const text = readIfExists(join(setup.home, ".config/autostart/app.kelvra.vid.desktop"));
      return text?.startsWith("[Desktop Entry]\n") && text.endsWith("\n") && /^Exec=.+$/m.test(text) ? text : null;
    });
    page.close();
    await setup.stop();

    const exec = /^Exec=(.*)$/m.exec(entry)?.[1];
    assert.ok(exec, entry);
    const [program, ...args] = exec.split(" ");
    assert.ok(program!.startsWith("/"), `an absolute program path: ${exec}`);
    assert.equal(realpathSync(program!), realpathSync(HOST_BIN));
    assert.deepEqual(args, ["--minimized"]);

    const host = launch(args, { home: setup.home, tmp: setup.tmp });
    const started = await host.page();
    await waitFor("tray icon", () => trayIcon());
    // Started: the UI is drawn and the host's UI thread answers (a show at start-up came before both).
    await waitFor("UI drawn", () => started.eval<boolean>("document.getElementById('app').children.length > 0"));
    assert.deepEqual(await started.invoke("window:is_visible"), { ok: true, value: false });
    assert.deepEqual(visibleWindows(TITLE), [], "no visible window");
    started.close();
    await host.stop();
  });
});
