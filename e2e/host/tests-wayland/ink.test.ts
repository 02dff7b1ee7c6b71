// Ink in the real host on Wayland: the host opens its own connection to sway for the overlays, tells
// the page what this desktop can show of the ink, and a stroke over a monitor chosen in the system's
// dialog shows on that output where it was drawn, then leaves it; over a window chosen there that sway
// can tell, the stroke shows over the window and follows it when it moves.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Host, type Page, waitFor } from "../lib/host.ts";
import { grimShot, testPortal, ToneWindow, type Shot } from "../lib/wayland.ts";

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

  test("a stroke over a window chosen in the system's dialog shows over the window and follows it", async () => {
    const win = await ToneWindow.open("kelvra-ink-window", null, { width: 800, height: 600 });
    try {
      win.moveTo(100, 120);
      await waitFor("the window in place", () => win.rect()?.x === 100 && win.rect()?.y === 120);
      testPortal("Choose", "2");
      assert.deepEqual(await page.invoke("pick_source"), { ok: true, value: "window" });
      const listed = (await page.invoke("list_sources")).value as Array<{ kind: string; id: number; pid?: number }>;
      const shared = listed.find((s) => s.kind === "window");
      assert.ok(shared && shared.pid === win.proc.pid, `the window, its process told: ${JSON.stringify(listed)}`);

      // Across the window's middle, from a tenth to nine tenths of its width.
      const stroke = { color: "#ff8a00", alpha: 1, points: [0.1, 0.5, 0.9, 0.5] };
      assert.deepEqual(await page.invoke("ink_show", { id: shared.id, seq: 1, strokes: [stroke] }), { ok: true, value: null });
      const over = (x: number, y: number) => ({ y: y + 300, x0: x + 100, x1: x + 700 });
      // Shown again while waiting, as the page's mirror does while its ink lives: each show may find
      // the window's new place.
      let seq = 1;
      const expectStrokeAt = (x: number, y: number, name: string) => {
        const at = over(x, y);
        return waitFor(`the stroke over the window at ${x},${y}`, async () => {
          await page.invoke("ink_show", { id: shared.id, seq: ++seq, strokes: [stroke] });
          const s = grimShot(name);
          return orangeOnRow(s, at.y, at.x0, at.x1) === Math.floor((at.x1 - at.x0) / 8) + 1 ? s : null;
        });
      };
      const first = await expectStrokeAt(100, 120, "ink-window");
      assert.equal(orangeOnRow(first, 120 + 300, 0, 60), 0, "orange left of the window");

      win.moveTo(700, 300);
      const moved = await expectStrokeAt(700, 300, "ink-window-moved");
      assert.equal(orangeOnRow(moved, 120 + 300, over(100, 120).x0, 690), 0, "orange left behind where the window was");

      assert.deepEqual(await page.invoke("ink_hide", { id: shared.id, seq: ++seq }), { ok: true, value: null });
      await waitFor("the stroke gone", () => orangeOnRow(grimShot("ink-window-hidden"), 300 + 300, 800, 1400) === 0);
      assert.ok(host.running, host.log.slice(-2000));
    } finally {
      await win.stop();
    }
  });
});
