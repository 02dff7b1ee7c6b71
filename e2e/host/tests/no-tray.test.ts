// A desktop without a system tray (stock GNOME), on an X server of this file's own with a window
// manager and no tray host: "--minimized" starts on the task bar, closing the window ends the program,
// the close-to-tray row says why it does nothing; a tray host started later is followed, and when it
// goes again a window hidden in it comes back on the task bar.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { closeActiveWindow, Host, hostWindows, type Page, stopChild, trayIcon, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";

const helpers: ChildProcess[] = [];
const started: Host[] = [];
const server = new CommunityServer();

function startHelper(cmd: string, args: string[]): ChildProcess {
  const p = spawn(cmd, args, { stdio: "ignore" });
  helpers.push(p);
  return p;
}

const xprop = (...args: string[]) => {
  try {
    return execFileSync("xprop", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
};
// The main window: the host's biggest window (the tray icon and menus are small).
const mainWindow = () => hostWindows().find((w) => w.width > 400 && w.height > 300);
const mainState = () => {
  const w = mainWindow();
  return w ? /window state: (\w+)/.exec(xprop("-id", w.id, "WM_STATE"))?.[1] : undefined;
};
const trayShown = async (page: Page) => ((await page.invoke("tray_status")) as { value?: { available: boolean } }).value?.available;
const rowText = (page: Page) => page.eval<string>(`document.querySelector('[data-testid="close-to-tray-row"]')?.textContent ?? ""`);
const switchDisabled = (page: Page) => page.eval<boolean | null>(`document.querySelector('[role="switch"][aria-label="В трей"]')?.disabled ?? null`);
const NO_TRAY_HINT = "Недоступно: в системе нет трея, крестик закрывает программу";

async function openAppTab(page: Page): Promise<void> {
  await page.eval(`document.querySelector('button[aria-label="Настройки"]').click()`);
  await waitFor("the settings window", () => page.eval<boolean>(`!!document.querySelector('[data-testid="settings-window"]')`));
  await page.eval(`document.querySelector('[data-testid="settings-window"] [data-tab="app"]').click()`);
  await waitFor("the app tab", () => page.eval<boolean>(`!!document.querySelector('[data-testid="close-to-tray-row"]')`));
}

before(async () => {
  // This file's own X server: every X tool below and every host it starts see only it.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "+extension", "Composite"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  helpers.push(xvfb);
  let out = "";
  (xvfb.stdio[3] as NodeJS.ReadableStream).on("data", (d: Buffer) => (out += d.toString()));
  process.env.DISPLAY = `:${await waitFor("the X server's display number", () => /^\d+\n/.exec(out)?.[0].trim(), 10000)}`;
  startHelper("openbox", ["--sm-disable"]);
  await waitFor("the window manager", () => xprop("-root", "_NET_SUPPORTING_WM_CHECK").includes("window id"));
  await server.start();
});
afterEach(async () => {
  for (const h of started.splice(0)) await h.stop();
});
after(async () => {
  await server.dispose();
  for (const p of helpers.reverse()) await stopChild(p);
});
describe("without a tray", () => {
  test('"--minimized" starts on the task bar; the row says why it is off; closing ends the program', async () => {
    const host = new Host(["--minimized"]);
    started.push(host);
    await host.page();
    await waitFor("the main window minimised, not hidden", () => mainState() === "Iconic");
    const page = await pointAtServer(host, server.url);
    assert.equal(await trayShown(page), false);
    await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    await openAppTab(page);
    await waitFor("the reason in the row", async () => (await rowText(page)).includes(NO_TRAY_HINT));
    assert.equal(await switchDisabled(page), true);
    page.close();

    // The stored choice is still "to the tray", but there is none: the close goes through.
    execFileSync("xdotool", ["windowactivate", "--sync", mainWindow()!.id]);
    await waitFor("shown", () => mainState() === "Normal");
    await closeActiveWindow(mainWindow()!.id);
    assert.equal(await host.waitExit(), 0, "closing the window ends the program");
  });

  test("a tray host that starts later is followed, and one that goes gives the hidden window back", async () => {
    const host = new Host([]);
    started.push(host);
    const page = await host.page();
    await waitFor("the main window shown", () => mainState() === "Normal");
    assert.equal(await trayShown(page), false);

    const trayer = startHelper("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"]);
    await waitFor("the tray followed", () => trayShown(page));
    await waitFor("the icon in the new tray", () => trayIcon());
    await closeActiveWindow(mainWindow()!.id);
    await waitFor("hidden in the tray", () => mainState() !== "Normal" && mainWindow() !== undefined);
    assert.equal(host.running, true);

    await stopChild(trayer);
    await waitFor("the tray's end followed", async () => (await trayShown(page)) === false);
    await waitFor("the window back on the task bar", () => mainState() === "Iconic");
    page.close();
  });
});
