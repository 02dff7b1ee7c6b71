// Saving a file from a page inside the real host: "Сохранить" in the picture viewer opens the save
// dialog in the download folder with the picture's name; what lands on disk is the uploaded file,
// byte for byte, and the page says so in a toast. Without a desktop portal the dialog is Qt's own;
// with one running (xdg-desktop-portal and its GTK backend on the session bus) it is the portal's.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Host, type Page, rootScreenshot, stopChild, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";

const server = new CommunityServer();
const started: Host[] = [];
const DIALOG_TITLE = "Сохранить файл";

before(async () => {
  await server.start();
});
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
});
const helpers: ChildProcess[] = [];
after(async () => {
  await server.dispose();
  for (const p of helpers.reverse()) await stopChild(p);
});

const xdo = (...args: string[]) => {
  try {
    return execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
};
const xprop = (id: string, property: string) => {
  try {
    return execFileSync("xprop", ["-id", id, property], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
};
const busHas = (name: string) => {
  try {
    return execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", `string:${name}`], {
      encoding: "utf8",
    }).includes("boolean true");
  } catch {
    return false;
  }
};
const click = (page: Page, selector: string) =>
  page.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) throw new Error("no " + ${JSON.stringify(selector)}); el.click(); })()`);
const toastTexts = (page: Page) => page.eval<string[]>(`[...document.querySelectorAll(".toasts .toast")].map((t) => t.textContent.trim())`);

async function api(path: string, token: string, init: { method?: string; body?: BodyInit; type?: string } = {}): Promise<unknown> {
  const r = await fetch(server.url + path, {
    method: init.method ?? "GET",
    headers: { Authorization: `Bearer ${token}`, ...(init.type ? { "Content-Type": init.type } : {}) },
    body: init.body,
  });
  assert.ok(r.ok, `${path}: ${r.status} ${await r.clone().text()}`);
  return r.json();
}

let picture: Buffer;
let attachmentId = "";
let channelReady = false;

// Uploads the test's picture once, into a channel of its own.
async function uploadPicture(): Promise<void> {
  if (channelReady) return;
  // A picture with its own bytes (not a solid colour that any encoder would reproduce).
  picture = execFileSync("convert", ["-size", "97x61", "plasma:red-blue", "-seed", "7", "png:-"]);
  const login = (await server.post("/api/auth/login", { username: ADMIN_USERNAME, password: ADMIN_PASSWORD })).body as { access_token: string };
  const channel = (await api("/api/channels", login.access_token, { method: "POST", type: "application/json", body: JSON.stringify({ name: "снимки" }) })) as { id: string };
  const message = (await api(`/api/channels/${channel.id}/attachments?kind=image`, login.access_token, { method: "POST", type: "image/png", body: new Uint8Array(picture) })) as {
    attachment?: { id: string };
  };
  attachmentId = message.attachment?.id ?? "";
  assert.match(attachmentId, /^[0-9a-f-]{36}$/, JSON.stringify(message));
  channelReady = true;
}

// Saves the picture through the viewer; `dialogClass` is the X class of the program showing the dialog.
async function saveThroughViewer(dialogClass: RegExp, screenshot: string): Promise<void> {
  await uploadPicture();
  const home = mkdtempSync(join(tmpdir(), "kelvra-home-"));
  const downloads = join(home, "Downloads");
  mkdirSync(downloads);
  const host = new Host([], { home });
  started.push(host);
  const page = await pointAtServer(host, server.url);
  // The desktop's Secret Service may still hold the session of the file's earlier test.
  const first = await waitFor("the first screen", () =>
    page.eval<string | null>(
      `document.querySelector('[data-testid="main-layout"]') ? "main" : document.querySelector('[data-testid="sign-in"] input[name="username"]') ? "sign-in" : null`,
    ), 30_000);
  if (first === "sign-in") await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
  await waitFor("the channel", () => page.eval<boolean>(`!!document.querySelector('[data-channel="снимки"] button.row')`));
  await click(page, '[data-channel="снимки"] button.row');
  await waitFor("the picture tile", () => page.eval<boolean>(`!!document.querySelector('button[aria-label="Открыть изображение"]')`), 20_000);
  await click(page, 'button[aria-label="Открыть изображение"]');
  await waitFor("the viewer with the picture", () =>
    page.eval<boolean>(`(() => { const b = [...document.querySelectorAll('[aria-label="Просмотр изображения"] button')].find((x) => x.textContent.includes("Сохранить")); return !!b && !b.disabled; })()`),
  );
  await page.eval(`[...document.querySelectorAll('[aria-label="Просмотр изображения"] button')].find((x) => x.textContent.includes("Сохранить")).click()`);

  // The dialog opens in the download folder with the picture's name: accepting it as offered saves it there.
  const dialog = await waitFor("the save dialog", () => xdo("search", "--onlyvisible", "--name", `^${DIALOG_TITLE}$`).split("\n")[0] || undefined, 20_000);
  assert.match(xprop(dialog, "WM_CLASS"), dialogClass);
  xdo("windowactivate", "--sync", dialog);
  await waitFor("the dialog focused", () => xdo("getactivewindow") === dialog);
  rootScreenshot(screenshot); // Qt's dialog in Russian, the portal's in the desktop's language
  xdo("key", "--clearmodifiers", "Return");

  const name = `image-${attachmentId.slice(0, 8)}.png`;
  const saved = join(downloads, name);
  await waitFor("the file saved", () => existsSync(saved) && readFileSync(saved).length === picture.length);
  assert.ok(readFileSync(saved).equals(picture), "the saved file is the uploaded picture");
  await waitFor("the toast", async () => (await toastTexts(page)).some((t) => t === `Файл «${name}» сохранён`));
  page.close();
}

test('"Сохранить" in the picture viewer writes the uploaded picture, byte for byte, through Qt\'s dialog', async () => {
  await saveThroughViewer(/"kelvra-zav"/, "save-dialog-qt.png");
});

test("with a desktop portal running, the portal's file chooser is the dialog", async () => {
  // The GTK backend first, then the portal, which finds it through its desktop name.
  const env = { ...process.env, XDG_CURRENT_DESKTOP: "GNOME", GTK_USE_PORTAL: "0" };
  const backend = spawn("/usr/libexec/xdg-desktop-portal-gtk", [], { env, stdio: "ignore" });
  helpers.push(backend);
  await waitFor("the portal backend on the bus", () => busHas("org.freedesktop.impl.portal.desktop.gtk"));
  const portal = spawn("/usr/libexec/xdg-desktop-portal", ["--replace"], { env, stdio: "ignore" });
  helpers.push(portal);
  await waitFor("the portal on the bus", () => busHas("org.freedesktop.portal.Desktop"));
  await saveThroughViewer(/xdg-desktop-portal-gtk/i, "save-dialog-portal.png");
});
