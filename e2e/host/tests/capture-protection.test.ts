// Capture protection on X11, in the real host: a shared monitor with the main window over a plain
// coloured window. The host's own captured frames show the main window there while protection is
// off, and the coloured window where the main window is while it is on; turning it off shows the
// main window again. A pop-out opened while it is on is left out too. (Other programs' screenshots still see the window: X11 lets any client read
// the screen.)
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Host, type Page, rootScreenshot, stopChild, visibleWindows, waitFor } from "../lib/host.ts";

const fixtures = resolve(fileURLToPath(new URL(".", import.meta.url)), "../fixtures");
const GREEN: [number, number, number] = [0, 200, 80];
const COVER = { x: 200, y: 150, width: 1400, height: 800 };
const MAIN = { x: 500, y: 300, width: 980, height: 620 }; // the main window's smallest size
const POPOUT = { x: 220, y: 170, width: 240, height: 110 }; // over the coloured window, beside the main one
const POPOUT_TITLE = "Окно проверки";
let cover: ChildProcess | undefined;
let host: Host | undefined;

const xdo = (...args: string[]) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

before(async () => {
  const hex = `#${GREEN.map((v) => v.toString(16).padStart(2, "0")).join("")}`;
  cover = spawn("wish", [join(fixtures, "colour-window.tcl"), "cover window", hex, ...[COVER.width, COVER.height, COVER.x, COVER.y].map(String)], { stdio: "ignore" });
  await waitFor("the coloured window", () => visibleWindows("cover window")[0]);
});
after(async () => {
  await host?.stop();
  await stopChild(cover);
});

// The mean colour of a 9 × 9 patch of the host's latest captured frame of monitor `id`, at a desktop point.
function frameColour(page: Page, id: number, x: number, y: number): Promise<[number, number, number] | null> {
  return page.eval(`new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "screen_frame");
    xhr.responseType = "arraybuffer";
    xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify({ id: ${id}, since: 0 })));
    xhr.onload = async () => {
      const b = new Uint8Array(xhr.response);
      if (b.length <= 12) return resolve(null);
      const bitmap = await createImageBitmap(new Blob([b.subarray(12)], { type: "image/jpeg" }));
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const d = g.getImageData(${x} - 4, ${y} - 4, 9, 9).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];
      resolve(sum.map((s) => Math.round(s / 81)));
    };
    xhr.onerror = () => resolve(null);
    xhr.send();
  })`);
}
// The capture makes a frame when the root reports damage or the pointer moves; under the
// redirection protection needs, what the server composites onto the root is not always reported, so
// each sample first moves the pointer (in a corner far from every sampled point) to be of a fresh frame.
let wiggle = 0;
async function freshColour(page: Page, id: number, x: number, y: number): Promise<[number, number, number] | null> {
  const before = await frameSeq(page, id);
  xdo("mousemove", String(5 + (wiggle++ % 2)), "1070");
  await waitFor("a new frame", async () => (await frameSeq(page, id)) !== before, 5000);
  return frameColour(page, id, x, y);
}
function frameSeq(page: Page, id: number): Promise<number> {
  return page.eval(`new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "screen_frame");
    xhr.responseType = "arraybuffer";
    xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify({ id: ${id}, since: 0 })));
    xhr.onload = () => resolve(xhr.response.byteLength >= 4 ? new DataView(xhr.response).getUint32(0, true) : -1);
    xhr.onerror = () => resolve(-1);
    xhr.send();
  })`);
}
const near = (c: readonly number[] | null, want: readonly number[], tolerance = 24) => !!c && c.every((v, k) => Math.abs(v - want[k]!) <= tolerance);

test("the program's windows are left out of its own monitor capture while protection is on", async () => {
  host = new Host([]);
  const page = await host.page();
  const main = await waitFor("the main window", () => visibleWindows("Kelvra Zav")[0]);
  xdo("windowsize", "--sync", main, String(MAIN.width), String(MAIN.height));
  xdo("windowmove", "--sync", main, String(MAIN.x), String(MAIN.y));
  xdo("windowactivate", "--sync", main);

  const screens = (await page.invoke("list_sources")).value as { id: number; kind: string }[];
  const monitor = screens.find((s) => s.kind === "screen") ?? screens[0]!;
  assert.deepEqual(await page.invoke("start_screen", { id: monitor.id, maxWidth: 1920, maxHeight: 1080, fps: 10 }), { ok: true, value: null });
  const centre = [MAIN.x + MAIN.width / 2, MAIN.y + MAIN.height / 2] as const;
  const beside = [COVER.x + 100, COVER.y + COVER.height / 2] as const; // the coloured window, not covered

  await waitFor("the coloured window in the frame beside the main window", async () => near(await freshColour(page, monitor.id, ...beside), GREEN));
  await waitFor("the main window in the frame, protection off", async () => {
    const c = await freshColour(page, monitor.id, ...centre);
    return !!c && !near(c, GREEN, 80);
  });

  assert.deepEqual(await page.invoke("set_capture_protection", { enabled: true }), { ok: true, value: null });
  await waitFor("the coloured window where the main window is", async () => near(await freshColour(page, monitor.id, ...centre), GREEN), 10_000);
  assert.deepEqual(visibleWindows("Kelvra Zav").includes(main), true, "the main window is still on the screen");

  // A pop-out opened while protection is on is left out from its first page load.
  assert.deepEqual(
    await page.invoke("webview:create", { label: "popout-0a1b2c3d", url: "index.html?popout=" + encodeURIComponent("screen:1"), title: POPOUT_TITLE, width: POPOUT.width, height: POPOUT.height }),
    { ok: true, value: null },
  );
  const popout = await waitFor("the pop-out", () => visibleWindows(POPOUT_TITLE)[0]);
  xdo("windowmove", "--sync", popout, String(POPOUT.x), String(POPOUT.y));
  const popoutCentre = [POPOUT.x + POPOUT.width / 2, POPOUT.y + POPOUT.height / 2] as const;
  await waitFor("the pop-out shown where it was put", () => /Absolute upper-left X:\s+2\d\d\b/.test(execFileSync("xwininfo", ["-id", popout], { encoding: "utf8" })));
  await waitFor("the coloured window where the pop-out is", async () => near(await freshColour(page, monitor.id, ...popoutCentre), GREEN), 10_000);
  rootScreenshot("capture-protection-desktop.png"); // both windows are on the screen

  assert.deepEqual(await page.invoke("set_capture_protection", { enabled: false }), { ok: true, value: null });
  await waitFor("the main window and the pop-out back in the frame", async () => {
    const c = await freshColour(page, monitor.id, ...centre);
    const p = await freshColour(page, monitor.id, ...popoutCentre);
    return !!c && !near(c, GREEN, 80) && !!p && !near(p, GREEN, 80);
  }, 10_000);
  await page.invoke("stop_screen", { id: monitor.id });
  page.close();
});
