// Push-to-talk's global shortcut in a Wayland session: the host binds the key through the desktop
// portal's GlobalShortcuts (the session's test backend stands for the desktop), and the desktop's
// Activated / Deactivated reach the page as one "Pressed" and one "Released". Where the desktop gives
// the key another trigger (at binding, or later in its own settings) the voice settings show the
// desktop's. On a desktop whose portal has no GlobalShortcuts the voice settings say that the key
// works only in the window.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Host, waitFor } from "../lib/host.ts";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { testPortal } from "../lib/wayland.ts";

const server = new CommunityServer();
const started: Host[] = [];
let bareBus: { address: string; proc: ChildProcess; dir: string } | undefined;
before(async () => {
  await server.start();
});
after(async () => {
  for (const h of started) await h.stop();
  if (bareBus) {
    bareBus.proc.kill();
    rmSync(bareBus.dir, { recursive: true, force: true });
  }
  await server.dispose();
});

// A session bus of the session's kind with nothing on it: no desktop portal, so no GlobalShortcuts.
async function startBareBus(): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), "kelvra-bare-bus-"));
  chmodSync(dir, 0o755);
  const address = `unix:path=${join(dir, "bus")}`;
  const uid = process.env.KELVRA_E2E_HOST_UID ?? String(process.getuid?.() ?? 0);
  const user = execFileSync("getent", ["passwd", uid], { encoding: "utf8" }).split(":")[0] || uid;
  const template = readFileSync(new URL("../../../scripts/lib/wayland/dbus-session.conf", import.meta.url), "utf8");
  const conf = join(dir, "bus.conf");
  writeFileSync(conf, template.replace("@ADDRESS@", address).replace("@USER@", user));
  const proc = spawn("dbus-daemon", ["--config-file", conf, "--nofork"], { stdio: "ignore" });
  bareBus = { address, proc, dir };
  await waitFor("the bare bus", () => {
    try {
      execFileSync("gdbus", ["call", "--address", address, "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
        "-m", "org.freedesktop.DBus.GetId"], { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  });
  return address;
}

// The test backend's control interface: Press / Release answer how many portal sessions got the signal.
function portal(method: "Press" | "Release", id: string): number {
  const out = execFileSync("gdbus", ["call", "--session", "-d", "org.freedesktop.impl.portal.desktop.kelvra",
    "-o", "/org/kelvra/TestPortal", "-m", `org.kelvra.TestPortal.${method}`, `'${id}'`], { encoding: "utf8" });
  const count = /uint32 (\d+)/.exec(out);
  if (!count) throw new Error(`unexpected answer from the test portal: ${out}`);
  return Number(count[1]);
}

describe("global shortcuts on Wayland", () => {
  test("a key bound through the portal reports the desktop's press and release to the page", async () => {
    const host = new Host([]);
    started.push(host);
    const page = await host.page();
    await waitFor("UI mounted", () => page.eval<boolean>("document.getElementById('app').children.length > 0"));
    await page.eval(`(() => {
      window.__shortcutEvents = [];
      const bridge = window.__KELVRA_BRIDGE__;
      const previous = bridge.onEvent;
      bridge.onEvent = (event, payload) => {
        if (event === "global-shortcut://event") window.__shortcutEvents.push(payload);
        if (previous) previous(event, payload);
      };
    })()`);
    assert.equal((await page.invokeChannel("event:listen", { event: "global-shortcut://event" })).ok, true);
    const shortcut = "Control+Alt+KeyA";
    assert.deepEqual(await page.invokeChannel("global_shortcut:available"), { ok: true, value: true });
    assert.deepEqual(await page.invokeChannel("global_shortcut:register", { shortcut }), { ok: true, value: null });

    assert.equal(portal("Press", shortcut), 1);
    assert.equal(portal("Press", shortcut), 1); // the desktop repeats it while held
    assert.equal(portal("Release", shortcut), 1);
    const events = await waitFor("release event", async () => {
      const seen = await page.eval<{ shortcut: string; state: string }[]>("window.__shortcutEvents");
      return seen.some((e) => e.state === "Released") ? seen : undefined;
    });
    assert.deepEqual(events, [
      { shortcut, state: "Pressed" },
      { shortcut, state: "Released" },
    ]);

    assert.deepEqual(await page.invokeChannel("global_shortcut:unregister", { shortcut }), { ok: true, value: null });
    assert.equal(portal("Press", shortcut), 0, "the portal session is closed");
    page.close();
    await host.stop();
  });

  test("the voice settings show the trigger the desktop gave the key, and the one it changes to", async () => {
    const key = "Control+KeyB";
    testPortal("Assign", "'CTRL+F12'"); // the desktop's user picks another key than the settings'
    try {
      const host = new Host([]);
      started.push(host);
      const page = await pointAtServer(host, server.url, { inputMode: "ptt", pttKey: key });
      await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
      // The call binds the key; here the page binds it the same way without one.
      assert.deepEqual(await page.invoke("global_shortcut:register", { shortcut: key }), { ok: true, value: null });
      await page.eval(`document.querySelector('button[aria-label="Настройки"]').click()`);
      await waitFor("the settings window", () => page.eval<boolean>(`!!document.querySelector('[data-testid="settings-window"]')`));
      await page.eval(`document.querySelector('[data-testid="settings-window"] [data-tab="voice"]').click()`);
      const shows = (text: string) =>
        page.eval<boolean>(`document.querySelector('[data-testid="settings-window"]').textContent.includes(${JSON.stringify(text)})`);
      await waitFor("the desktop's trigger", () => shows("Рабочий стол назначил рации клавишу CTRL+F12"));

      assert.match(testPortal("Reassign", `'${key}'`, "'LOGO+p'"), /uint32 1/);
      await waitFor("the trigger the desktop changed to", () => shows("Рабочий стол назначил рации клавишу LOGO+p"));
      page.close();
      await host.stop();
    } finally {
      testPortal("Assign", "''");
    }
  });

  test("without the portal's shortcuts the key is refused as unavailable and the voice settings say why", async () => {
    const host = new Host([], { env: { DBUS_SESSION_BUS_ADDRESS: await startBareBus() } });
    started.push(host);
    const page = await pointAtServer(host, server.url, { inputMode: "ptt" });
    assert.deepEqual(await page.invoke("global_shortcut:available"), { ok: true, value: false });
    const refused = await page.invoke("global_shortcut:register", { shortcut: "F9" });
    assert.equal(refused.ok, false);
    assert.match(refused.error ?? "", /^GLOBAL_SHORTCUTS_UNAVAILABLE: /);

    await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
    await page.eval(`document.querySelector('button[aria-label="Настройки"]').click()`);
    await waitFor("the settings window", () => page.eval<boolean>(`!!document.querySelector('[data-testid="settings-window"]')`));
    await page.eval(`document.querySelector('[data-testid="settings-window"] [data-tab="voice"]').click()`);
    const note = "Этот рабочий стол не даёт программам глобальные клавиши: клавиша рации работает, только пока окно программы активно.";
    await waitFor("the voice tab's note", () => page.eval<boolean>(`document.querySelector('[data-testid="settings-window"]').textContent.includes(${JSON.stringify(note)})`));
    page.close();
  });
});
