// Start-up, tray, single instance and the close rules of the main window, in the real host.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  activeWindowName,
  clickTray,
  openTrayMenu,
  trayMenuOpen,
  closeActiveWindow,
  Host,
  HOST_BIN,
  hostProcesses,
  key,
  rootScreenshot,
  trayIcon,
  visibleWindows,
  waitFor,
} from "../lib/host.ts";

const TITLE = "Kelvra Zav";
const xdo = (...args: string[]) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
const mainVisible = () => visibleWindows(TITLE).length > 0;
const started: Host[] = [];
function launch(args: string[], opts?: { home?: string; tmp?: string }): Host {
  const h = new Host(args, opts);
  started.push(h);
  return h;
}
after(async () => {
  for (const h of started) await h.stop();
});

describe("start-up", () => {
  test("without arguments: the main window is shown with the embedded page, the tray icon is there", async () => {
    const host = launch([]);
    const page = await host.page();
    await waitFor("main window shown", mainVisible);
    await waitFor("tray icon", () => trayIcon());
    assert.equal(await page.eval("document.documentElement.lang"), "ru");
    assert.equal(await page.eval("document.title"), TITLE);
    assert.equal(await page.eval("!!document.getElementById('app')"), true);
    await waitFor("UI drawn", () => page.eval<boolean>("document.getElementById('app').children.length > 0"));
    await waitFor("main window focused", () => activeWindowName() === TITLE);
    await page.painted();
    rootScreenshot("startup-desktop.png");
    await page.screenshot("startup-page.png");
    page.close();
    await host.stop();
  });

  test("where OpenGL runs on the CPU the window is drawn by Qt Quick's software renderer and shows the page", async () => {
    const host = launch([]);
    const page = await host.page();
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    // Xvfb has no GPU: its OpenGL is always Mesa's CPU rasteriser.
    assert.match(host.log, /scene graph: software \(OpenGL renderer: llvmpipe/);
    // What the page paints reaches the window's pixels on the X server, and follows the page.
    const grab = join(dirname(HOST_BIN), "../pixel-grab");
    const centre = (): [number, number, number] => {
      const out = execFileSync(grab, [id!], { maxBuffer: 64 << 20 });
      const header = out.indexOf(10);
      const [w, h] = out.subarray(0, header).toString().split(" ").map(Number);
      const at = header + 1 + (Math.floor(h! / 2) * w! + Math.floor(w! / 2)) * 4;
      return [out[at + 2]!, out[at + 1]!, out[at]!];
    };
    for (const [r, g, b] of [[0, 200, 100], [220, 40, 160]] as const) {
      await page.eval(`(() => {
        const d = document.getElementById("paint-probe") ?? document.body.appendChild(document.createElement("div"));
        d.id = "paint-probe";
        d.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:rgb(${r},${g},${b})";
      })()`);
      await waitFor(`rgb(${r}, ${g}, ${b}) on the screen`, () => centre().every((v, i) => Math.abs(v - [r, g, b][i]!) <= 2));
    }
    page.close();
    await host.stop();
  });

  test('"--minimized": hidden, in the tray; a left click on the icon shows it, a right click does not', async () => {
    const host = launch(["--minimized"]);
    const page = await host.page(); // the window exists and loaded its page
    await waitFor("tray icon", () => trayIcon());
    await waitFor("UI drawn", () => page.eval<boolean>("document.getElementById('app').children.length > 0"));
    assert.equal(mainVisible(), false, "started hidden");

    await openTrayMenu(); // the menu opens; the window stays hidden
    assert.equal(mainVisible(), false, "a right click does not show the window");
    key("Escape");
    await waitFor("the menu closed", () => !trayMenuOpen());
    page.close();

    await clickTray(1);
    await waitFor("shown by a left click", mainVisible);
    await host.stop();
  });

  test("arguments that only look like --minimized do not hide the window", async () => {
    for (const arg of ["--Minimized", "--minimized=1"]) {
      const host = launch([arg]);
      await host.page();
      await waitFor(`shown with ${arg}`, mainVisible);
      await host.stop();
      await waitFor("gone", () => !mainVisible());
    }
  });
});

describe("window rules", () => {
  test("minimised: a left click on the tray icon restores it and brings it to the front", async () => {
    const host = launch([]);
    await host.page();
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    xdo("windowminimize", "--sync", id!);
    await waitFor("minimised", () => !mainVisible());
    await clickTray(1);
    await waitFor("restored", mainVisible);
    await waitFor("in front and focused", () => activeWindowName() === TITLE);
    await host.stop();
  });

  test("the main window cannot be made smaller than 980 × 620", async () => {
    const host = launch([]);
    await host.page();
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    const size = () => (/Geometry: (\d+x\d+)/.exec(xdo("getwindowgeometry", id!)) ?? [])[1];
    const before = size();
    assert.notEqual(before, "980x620", "starts larger than the least size");
    xdo("windowsize", id!, "500", "400");
    // The request is cut to the least size, not refused as a whole.
    await waitFor(`the window at its least size (was ${before})`, () => size() === "980x620");
    await host.stop();
  });
});

describe("single instance", () => {
  test("a second launch shows and focuses the running window and ends; one process remains", async () => {
    const first = launch(["--minimized"]);
    await first.page();
    await waitFor("tray icon", () => trayIcon());
    assert.equal(mainVisible(), false);

    const second = launch(["--minimized"], { home: first.home, tmp: first.tmp });
    assert.equal(await second.waitExit(20000), 0, "the second process hands over and ends with status 0");
    await waitFor("window shown by the second launch", mainVisible);
    await waitFor("and focused", () => activeWindowName() === TITLE);
    assert.deepEqual(hostProcesses(first.tmp), [first.proc.pid]);
    assert.equal(first.running, true);
    await first.stop();
  });
});

describe("closing and quitting", () => {
  test("close with close-to-tray on hides the window and keeps running; off, it closes and the program ends", async () => {
    const host = launch([]);
    const page = await host.page();
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    await closeActiveWindow(id!);
    await waitFor("hidden by the close", () => !mainVisible());
    // A call answered after the close went through the host's event loop, which the close would have ended.
    assert.equal((await page.invoke("app:version")).ok, true);
    assert.equal(host.running, true, "still running in the tray");
    assert.ok(trayIcon(), "tray icon still there");

    assert.deepEqual(await page.invoke("set_close_to_tray", { enabled: false }), { ok: true, value: null });
    assert.equal(mainVisible(), false, "changing the flag does not show the window");
    await clickTray(1);
    const [shown] = await waitFor("shown again", () => visibleWindows(TITLE));
    await closeActiveWindow(shown!);
    assert.equal(await host.waitExit(), 0, "closing the last window ends the program");
  });

  test('"Выйти" ends the program with status 0 while close-to-tray is on', async () => {
    const host = launch(["--minimized"]);
    await host.page();
    await openTrayMenu();
    key("Down", "Down", "Return"); // "Открыть Kelvra Zav", then "Выйти"
    assert.equal(await host.waitExit(), 0);
  });

  test("SIGTERM, as at log-out, ends the program cleanly with status 0", async () => {
    const host = launch(["--minimized"]);
    await host.page();
    host.proc.kill("SIGTERM");
    assert.equal(await host.waitExit(), 0);
  });

  test('"Открыть Kelvra Zav" shows the window', async () => {
    const host = launch(["--minimized"]);
    await host.page();
    await openTrayMenu();
    key("Down", "Return");
    await waitFor("shown from the menu", mainVisible);
    await host.stop();
  });

  test("the page's own start-up sends the stored close-to-tray setting", async () => {
    const host = launch([]);
    const page = await host.page();
    await page.eval(`(() => {
      const key = "kelvra.settings.v1";
      const stored = JSON.parse(localStorage.getItem(key) || "{}");
      localStorage.setItem(key, JSON.stringify({ ...stored, closeToTray: false }));
      window.__kelvraStale = true;
      location.reload();
    })()`);
    page.close();
    const reloaded = await host.page();
    await waitFor("UI mounted", () => reloaded.eval<boolean>("!window.__kelvraStale && document.getElementById('app').children.length > 0"));
    await sleep(500);
    const [id] = await waitFor("main window shown", () => visibleWindows(TITLE));
    await closeActiveWindow(id!);
    assert.equal(await host.waitExit(), 0, "the UI told the host not to keep running in the tray");
  });
});
