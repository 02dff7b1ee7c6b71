// The real host in a Wayland session: a native Wayland window that sway knows by the host's app id
// and process, signed in against the reference server, its page's pixels on the compositor's output.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Host, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { grimShot, swayViews } from "../lib/wayland.ts";

const server = new CommunityServer();
let host: Host;

before(async () => {
  await server.start();
  host = new Host([]);
});

after(async () => {
  await host?.stop();
  await server.dispose();
});

describe("the host on Wayland", () => {
  test("shows a native window, signs in, and its page is what the output shows", async () => {
    const view = await waitFor("the host's window in sway's tree", () => swayViews().find((v) => v.pid === host.proc.pid), 30_000);
    assert.equal(view.appId, "kelvra-zav");
    assert.equal(view.shell, "xdg_shell", "a Wayland client, not an X11 one");

    const page = await pointAtServer(host, server.url);
    await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);

    // A square of a colour the interface does not use, placed by the page above everything else.
    const colour: [number, number, number] = [19, 87, 155];
    const layout = await page.eval<{ dpr: number; width: number; height: number }>(`(() => {
      const d = document.createElement("div");
      d.style.cssText = "position:fixed;left:40px;top:60px;width:24px;height:24px;z-index:2147483647;background:rgb(${colour.join(",")})";
      document.body.appendChild(d);
      return { dpr: devicePixelRatio, width: innerWidth, height: innerHeight };
    })()`);
    await page.painted();
    const placed = swayViews().find((v) => v.pid === host.proc.pid)!;
    assert.deepEqual([placed.rect.width, placed.rect.height], [Math.round(layout.width * layout.dpr), Math.round(layout.height * layout.dpr)],
      "the page fills the window");

    // The page has drawn its frame; the compositor shows it with the next one.
    const inside = (shot: ReturnType<typeof grimShot>, cssX: number, cssY: number) =>
      shot.at(placed.rect.x + Math.round(cssX * layout.dpr), placed.rect.y + Math.round(cssY * layout.dpr));
    const shot = await waitFor("the square on the output", () => {
      const s = grimShot("signed-in");
      return inside(s, 52, 72).join() === colour.join() ? s : undefined;
    });
    // Its edges are where the page put them: the pixels just outside are the page's own.
    for (const [x, y] of [[38, 72], [66, 72], [52, 58], [52, 86]] as const) {
      assert.notEqual(inside(shot, x, y).join(), colour.join(), `outside the square at ${x},${y}`);
    }
    for (const [x, y] of [[41, 61], [63, 61], [41, 83], [63, 83]] as const) {
      assert.deepEqual(inside(shot, x, y), colour, `inside the square at ${x},${y}`);
    }
    assert.ok(await page.eval<boolean>(`!!document.querySelector('[data-testid="main-layout"]')`), "signed in");
    page.close();
  });

  // Capture goes through the desktop portal: until the user chose a source there is only the row that
  // opens its dialog. Global keys go through the portal too (shortcut.test.ts).
  test("the source list is the portal's row, and the host keeps running", async () => {
    const page = await host.page();
    assert.deepEqual(await page.invoke("list_sources"), {
      ok: true,
      value: [{ kind: "portal", id: 0, name: "", width: 0, height: 0, windows: true }],
    });
    assert.deepEqual(await page.invoke("list_screens"), { ok: true, value: [] });
    // The page is told it runs on Wayland (its user agent says X11 here too).
    assert.equal(await page.eval<string>("window.__KELVRA_BRIDGE__.desktop"), "wayland");
    assert.deepEqual(await page.invoke("ink_show", { id: 1, seq: 1, strokes: [] }), { ok: true, value: null });
    assert.ok(host.running, host.log.slice(-2000));
    page.close();
  });
});
