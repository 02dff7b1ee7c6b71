// Ink in the real host on Wayland: the host opens its own connection to sway for the overlays, tells
// the page what this desktop can show of the ink, and a stroke over a monitor chosen in the system's
// dialog shows on that output where it was drawn, then leaves it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Host, type Page, waitFor } from "../lib/host.ts";
import { grimShot, testPortal, type Shot } from "../lib/wayland.ts";

let host: Host;
let page: Page;

before(async () => {
  host = new Host([]);
  page = await host.page();
});

after(async () => {
  page?.close();
  await host?.stop();
});

// "Оранжевый" from the ink palette, far from the session's background and the page's colours.
const ORANGE = [0xff, 0x8a, 0x00] as const;
const near = (c: readonly number[], want: readonly number[]) => want.every((v, k) => Math.abs(c[k]! - v) <= 40);

/** How many of the points on row `y` between `x0` and `x1` (every 8 px) show the stroke's colour. */
function orangeOnRow(shot: Shot, y: number, x0: number, x1: number): number {
  let n = 0;
  for (let x = x0; x <= x1; x += 8) if (near(shot.at(x, y), ORANGE)) n++;
  return n;
}

describe("ink on Wayland", () => {
  test("sway shows overlays, ink over a window follows it, and the cast picture carries the ink", async () => {
    assert.deepEqual(await page.invoke("ink_support"), { ok: true, value: { overlays: true, windows: true, inPicture: true } });
  });

  test("a stroke over a monitor chosen in the system's dialog shows on its output where it was drawn, and goes when hidden", async () => {
    testPortal("Choose", "1");
    assert.deepEqual(await page.invoke("pick_source"), { ok: true, value: "screen" });
    const listed = (await page.invoke("list_sources")).value as Array<{ kind: string; id: number; width: number; height: number }>;
    const monitor = listed.find((s) => s.kind === "screen");
    assert.ok(monitor, `a monitor among ${JSON.stringify(listed)}`);
    const before = grimShot("ink-before");
    const { width, height } = before;
    assert.equal(orangeOnRow(before, Math.round(height * 0.3), 0, width - 1), 0, "no orange before drawing");

    const stroke = { color: "#ff8a00", alpha: 1, points: [0.2, 0.3, 0.8, 0.3] };
    assert.deepEqual(await page.invoke("ink_show", { id: monitor.id, seq: 1, strokes: [stroke] }), { ok: true, value: null });
    const y = Math.round(height * 0.3);
    const [x0, x1] = [Math.round(width * 0.22), Math.round(width * 0.78)];
    const shot = await waitFor("the stroke on the output", () => {
      const s = grimShot("ink-shown");
      return orangeOnRow(s, y, x0, x1) === Math.floor((x1 - x0) / 8) + 1 ? s : null;
    });
    // Where it was drawn, and nowhere else: not below it, not beyond its ends.
    assert.equal(orangeOnRow(shot, Math.round(height * 0.7), 0, width - 1), 0, "orange far below the stroke");
    assert.equal(orangeOnRow(shot, y, 0, Math.round(width * 0.17)), 0, "orange left of the stroke");
    assert.equal(orangeOnRow(shot, y, Math.round(width * 0.83), width - 1), 0, "orange right of the stroke");

    assert.deepEqual(await page.invoke("ink_hide", { id: monitor.id, seq: 2 }), { ok: true, value: null });
    await waitFor("the stroke gone from the output", () => orangeOnRow(grimShot("ink-hidden"), y, x0, x1) === 0);
    assert.ok(host.running, host.log.slice(-2000));
  });
});
