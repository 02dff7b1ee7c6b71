// Commands run on the host's bridge threads: a held command never stalls the page, other callers or
// the window; quitting while work is in flight ends cleanly; a second launch during start-up.
import { after, before, describe, test } from "node:test";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { activeWindowName, Host, RESULTS_DIR, hostProcesses, key, type Page, UhdDisplay, visibleWindows, waitFor } from "../lib/host.ts";
import { StallingUpdateServer } from "../lib/update-server.ts";
import { PrivateKeyring } from "../lib/keyring.ts";

const TITLE = "Kelvra Zav";
const started: Host[] = [];
function launch(args: string[], opts?: ConstructorParameters<typeof Host>[1]): Host {
  const h = new Host(args, opts);
  started.push(h);
  return h;
}
after(async () => {
  for (const h of started) await h.stop();
});

const projectVersion = (): string => {
  const cmake = readFileSync(new URL("../../../host/CMakeLists.txt", import.meta.url), "utf8");
  return /project\(kelvra_desktop VERSION ([0-9.]+)/.exec(cmake)![1]!;
};

// A box that moves all the time: two screenshots differ only if the window keeps painting.
function addMovingBox(page: Page): Promise<unknown> {
  return page.eval(`(() => {
    const s = document.createElement("style");
    s.textContent = "@keyframes kz-move { from { transform: translateX(0) } to { transform: translateX(300px) } }" +
      "#kz-box { position: fixed; top: 10px; left: 10px; width: 60px; height: 60px; background: #f0f;" +
      " animation: kz-move 0.7s linear infinite alternate; z-index: 99999 }";
    document.head.appendChild(s);
    const d = document.createElement("div"); d.id = "kz-box"; document.body.appendChild(d);
    return true;
  })()`);
}

async function assertRepaints(page: Page, name: string): Promise<void> {
  const first = readFileSync(await page.screenshot(`${name}-1.png`));
  await waitFor(`the window repaints (${name})`, async () => !readFileSync(await page.screenshot(`${name}-2.png`)).equals(first));
}

describe("bridge threads", () => {
  test("while a command is held on a bridge thread the page gets answers and the window repaints", async () => {
    const host = launch([]);
    const page = await host.page();
    await waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
    await waitFor("main window shown", () => visibleWindows(TITLE).length > 0);
    await addMovingBox(page);
    await page.eval(`(() => {
      window.__held = { channel: null, http: null };
      window.__KELVRA_BRIDGE__.channel().call("test_hold", '{"key":"channel"}', (r) => { window.__held.channel = r; });
      const xhr = new XMLHttpRequest();
      xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "test_hold");
      xhr.setRequestHeader("Kelvra-Args", encodeURIComponent('{"key":"http"}'));
      xhr.onload = () => { window.__held.http = xhr.responseText; };
      xhr.send();
      return true;
    })()`);
    const version = projectVersion();
    assert.deepEqual(await page.invokeChannel("app:version"), { ok: true, value: version });
    assert.deepEqual(await page.invoke("app:version"), { ok: true, value: version });
    await assertRepaints(page, "held");
    assert.equal(await page.eval("window.__held.channel"), null, "the held calls are still running");
    assert.equal(await page.eval("window.__held.http"), null);
    for (const key of ["channel", "http"]) assert.deepEqual(await page.invoke("test_release", { key }), { ok: true, value: null });
    await waitFor("the held calls answer once released", () =>
      page.eval<boolean>(`window.__held.channel === 'j"channel"' && window.__held.http === '"http"'`));
    page.close();
  });

  test("a call still running when the page reloads never answers a call of the new page", async () => {
    const host = launch([]);
    let page = await host.page();
    await waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
    // The old document's first call is held; the new document's first call gets the same number.
    await page.eval(`(window.__KELVRA_BRIDGE__.channel().call("test_hold", '{"key":"old"}', () => {}), true)`);
    await page.eval("(window.__oldDocument = true, setTimeout(() => location.reload(), 0), true)");
    page.close();
    page = await waitFor("the reloaded page", async () => {
      const p = await host.page();
      if (await p.eval<boolean>("window.__oldDocument === undefined && !!window.__KELVRA_BRIDGE__.channel()")) return p;
      p.close();
      return undefined;
    });
    await page.eval(`(() => { window.__replies = [];
      window.__KELVRA_BRIDGE__.channel().call("test_hold", '{"key":"new"}', (r) => window.__replies.push(r));
      return true; })()`);
    // The old call answers first, then the new one.
    assert.deepEqual(await page.invoke("test_release", { key: "old" }), { ok: true, value: null });
    assert.deepEqual(await page.invoke("test_release", { key: "new" }), { ok: true, value: null });
    await waitFor("the new call's answer", () => page.eval<boolean>("window.__replies.length > 0"));
    assert.deepEqual(await page.eval("window.__replies"), ['j"new"']);
    page.close();
  });

  test("screen_frame of one source keeps answering while stop_screen of another runs", async () => {
    const host = launch([]);
    const page = await host.page();
    await waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
    for (const id of [1]) {
      assert.deepEqual(await page.invoke("start_screen", { id, maxWidth: 640, maxHeight: 360, fps: 30 }), { ok: true, value: null });
    }
    // Stop and restart the same monitor with other settings in a loop on the channel while frames of
    // the running session are polled over HTTP: every poll answers.
    await page.eval(`(() => { window.__stops = 0; const ch = window.__KELVRA_BRIDGE__.channel();
      const loop = () => ch.call("start_screen", '{"id":1,"maxWidth":320,"maxHeight":180,"fps":5}', () =>
        ch.call("stop_screen", '{"id":1}', () => { window.__stops++; if (window.__stops < 5) loop(); }));
      loop(); return true; })()`);
    let answered = 0;
    while ((await page.eval<number>("window.__stops")) < 5) {
      const r = await page.invoke("screen_frame", { id: 1, since: 0 });
      if (r.ok || /Захват экрана не запущен/.test(r.error ?? "")) answered++;
      else assert.fail(`unexpected answer ${JSON.stringify(r)}`);
    }
    assert.ok(answered > 0);
    page.close();
  });

  test("quit while a 4K capture scaled to 1080p runs, an update downloads and a call is in flight: status 0", async () => {
    const display = new UhdDisplay();
    const updates = new StallingUpdateServer();
    await display.start();
    await updates.start();
    try {
      const host = launch([], { env: { DISPLAY: display.display, KELVRA_UPDATE_ENDPOINT: updates.endpoint } });
      const page = await host.page();
      await waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
      // Recorded beside the UI's own dispatch, which its start-up installs.
      await waitFor("UI drawn", () => page.eval<boolean>("document.getElementById('app').children.length > 0"));
      await page.eval(`(() => { window.__updater = [];
        for (const event of ["updater://progress", "updater://done"]) {
          const xhr = new XMLHttpRequest();
          xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "event%3Alisten", false);
          xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify({ event })));
          xhr.send();
        }
        const ui = window.__KELVRA_BRIDGE__.onEvent;
        window.__KELVRA_BRIDGE__.onEvent = (event, payload) => { window.__updater.push([event, payload]); ui?.(event, payload); };
        return true; })()`);

      const [screen] = (await page.invoke("list_screens")).value as { id: number; width: number; height: number }[];
      assert.deepEqual([screen?.width, screen?.height], [3840, 2160]);
      assert.deepEqual(await page.invoke("start_screen", { id: screen!.id, maxWidth: 1920, maxHeight: 1080, fps: 30 }), { ok: true, value: null });
      const size = await waitFor("a scaled frame", () => page.eval<number[] | null>(`new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + "screen_frame");
        xhr.responseType = "arraybuffer";
        xhr.setRequestHeader("Kelvra-Args", encodeURIComponent('{"id":${screen!.id},"since":0}'));
        xhr.onload = () => { const v = new DataView(xhr.response);
          resolve(v.byteLength > 12 ? [v.getUint32(4, true), v.getUint32(8, true)] : null); };
        xhr.send();
      })`));
      assert.deepEqual(size, [1920, 1080]);

      assert.deepEqual(await page.invoke("updater:check", { id: 1 }), { ok: true, value: null });
      const offered = await waitFor("the offer", () =>
        page.eval<{ update?: { version: string }; error?: string } | undefined>(`window.__updater.find(([e, p]) => e === "updater://done" && p.id === 1)?.[1]`),
      );
      assert.equal(offered.update?.version, StallingUpdateServer.VERSION, JSON.stringify(offered));
      assert.deepEqual(await page.invoke("updater:download", { id: 2, version: StallingUpdateServer.VERSION }), { ok: true, value: null });
      await waitFor("the download under way", () =>
        page.eval<boolean>(`window.__updater.some(([e, p]) => e === "updater://progress" && p.id === 2 && p.event === "Progress")`));

      await page.eval(`(window.__KELVRA_BRIDGE__.channel().call("test_sleep", '{"ms":1500}', () => {}), true)`);
      page.close();
      host.proc.kill("SIGTERM");
      const status = await host.waitExit(20000);
      writeFileSync(join(RESULTS_DIR, "quit-host.log"), host.log);
      assert.equal(status, 0, `see quit-host.log: ${host.log.slice(-1000)}`);
      assert.doesNotMatch(host.log, /AddressSanitizer|LeakSanitizer|runtime error|ThreadSanitizer/);
    } finally {
      await updates.stop();
      await display.stop();
    }
  });
});

describe("a keyring that asks for its password", () => {
  const keyring = new PrivateKeyring();
  let host: Host;
  let page: Page;
  before(async () => {
    await keyring.start();
    keyring.lock();
    host = launch([], { env: { DBUS_SESSION_BUS_ADDRESS: keyring.bus.address } });
    page = await host.page();
    await waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
    await waitFor("main window shown", () => visibleWindows(TITLE).length > 0);
    await addMovingBox(page);
  });
  after(async () => {
    page?.close();
    await host?.stop();
    await keyring.stop();
  });

  // The user dismisses the prompt, then answers it: the waiting call ends with the vault's error or
  // stores the token; meanwhile the window paints and other calls answer.
  for (const [answer, keys, expected] of [
    ["dismissed", ["Escape"], { ok: false, error: /^Couldn't access platform secure storage: ./ }],
    ["answered", [], { ok: true, value: null }],
  ] as const) {
    test(`session_save waits on a bridge thread while the unlock prompt is shown, then is ${answer}`, async () => {
      assert.equal(keyring.locked(), true);
      await page.eval(`(window.__saved = undefined, window.__KELVRA_BRIDGE__.channel().call("session_save",
        '{"refreshToken":"token-behind-the-prompt"}', (r) => { window.__saved = r; }), true)`);
      const [prompt] = await waitFor("the unlock prompt", () => visibleWindows(PrivateKeyring.PROMPT_TITLE));
      assert.deepEqual(await page.invokeChannel("app:version"), { ok: true, value: projectVersion() });
      assert.deepEqual(await page.invoke("app:version"), { ok: true, value: projectVersion() });
      await assertRepaints(page, `keyring-${answer}`);
      assert.equal(await page.eval("window.__saved"), undefined, "still waiting on the prompt");

      execFileSync("xdotool", ["windowactivate", "--sync", prompt!]);
      await waitFor("the prompt focused", () => activeWindowName() === PrivateKeyring.PROMPT_TITLE);
      if (keys.length) key(...keys);
      else {
        execFileSync("xdotool", ["type", "--delay", "20", PrivateKeyring.PASSWORD]);
        key("Return");
      }
      const reply = await waitFor("the call's answer", () => page.eval<string | undefined>("window.__saved"));
      await waitFor("the prompt gone", () => visibleWindows(PrivateKeyring.PROMPT_TITLE).length === 0);
      if (expected.ok) {
        assert.equal(reply, "jnull");
        assert.equal(keyring.locked(), false);
        assert.deepEqual(await page.invoke("session_load"), { ok: true, value: "token-behind-the-prompt" });
      } else {
        assert.equal(reply[0], "e", reply);
        assert.match(reply.slice(1), expected.error);
        assert.equal(keyring.locked(), true);
      }
    });
  }
});

describe("second launch", () => {
  test("started while the first is still loading its page: one process remains, the window is shown", async () => {
    const first = launch(["--minimized"]);
    // The first holds the instance lock (in its runtime folder) from before its window exists.
    await waitFor("the first instance's lock", () => readdirSync(first.tmp).some((f) => f.endsWith(".lock")));
    const second = launch([], { home: first.home, tmp: first.tmp });
    assert.equal(await second.waitExit(60000), 0, second.log);
    await waitFor("window shown by the second launch", () => visibleWindows(TITLE).length > 0);
    assert.deepEqual(hostProcesses(first.tmp), [first.proc.pid]);
    assert.equal(first.running, true);
  });
});
