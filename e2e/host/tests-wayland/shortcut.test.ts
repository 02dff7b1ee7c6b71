// Push-to-talk's global shortcut in a Wayland session: the host binds the key through the desktop
// portal's GlobalShortcuts (the session's test backend stands for the desktop), and the desktop's
// Activated / Deactivated reach the page as one "Pressed" and one "Released".
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { Host, waitFor } from "../lib/host.ts";

const started: Host[] = [];
after(async () => {
  for (const h of started) await h.stop();
});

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
});
