// Push-to-talk's global shortcut in the real host: the page registers a key through the bridge and
// hears "Pressed" once and "Released" once while another program's window has the focus, however long
// the key is held.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "../lib/host.ts";

const xdo = (...args: string[]) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
const started: Host[] = [];
after(async () => {
  for (const h of started) await h.stop();
});

describe("global shortcuts", () => {
  test("holding a registered key with another window focused gives one Pressed and one Released", async () => {
    const host = new Host([]);
    started.push(host);
    const page = await host.page();
    // The page's own start-up installs its event handler in place of whatever is there: hook in
    // after it, or the events reach only the page's handler (which has no subscriber for them).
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
    const registered = await page.invokeChannel("global_shortcut:register", { shortcut: "Control+Alt+KeyA" });
    assert.deepEqual(registered, { ok: true, value: null });
    assert.deepEqual(await page.invokeChannel("global_shortcut:is_registered", { shortcut: "Control+Alt+KeyA" }), { ok: true, value: true });

    // Another program's window takes the focus; the key auto-repeats while it is held.
    execFileSync("xset", ["r", "rate", "150", "40"]);
    const mainWindow = xdo("search", "--sync", "--onlyvisible", "--name", "^Kelvra Zav$").split("\n")[0]!;
    const term = execFileSync("sh", ["-c", "xmessage -geometry 300x100+50+50 other-program >/dev/null 2>&1 & echo $!"], { encoding: "utf8" }).trim();
    try {
      const otherWindow = await waitFor("other window", () => xdo("search", "--sync", "--onlyvisible", "--class", "Xmessage").split("\n")[0]);
      xdo("windowactivate", "--sync", otherWindow);
      assert.notEqual(xdo("getactivewindow"), mainWindow);
      xdo("keydown", "ctrl+alt+a");
      await sleep(600); // held for the length of several auto-repeats
      xdo("keyup", "ctrl+alt+a");
      const events = await waitFor("release event", async () => {
        const seen = await page.eval<{ shortcut: string; state: string }[]>("window.__shortcutEvents");
        return seen.some((e) => e.state === "Released") ? seen : undefined;
      });
      assert.deepEqual(events, [
        { shortcut: "Control+Alt+KeyA", state: "Pressed" },
        { shortcut: "Control+Alt+KeyA", state: "Released" },
      ]);
    } finally {
      execFileSync("kill", [term]);
    }

    assert.deepEqual(await page.invokeChannel("global_shortcut:unregister", { shortcut: "Control+Alt+KeyA" }), { ok: true, value: null });
    assert.deepEqual(await page.invokeChannel("global_shortcut:is_registered", { shortcut: "Control+Alt+KeyA" }), { ok: true, value: false });
    const refused = await page.invokeChannel("global_shortcut:register", { shortcut: "Shift" });
    assert.equal(refused.ok, false);
    page.close();
    await host.stop();
  });
});
