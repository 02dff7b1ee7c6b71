// The page side of the real host: the bridge, the content security policy, pop-out windows and what
// each window may call.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { closeActiveWindow, Host, type Page, visibleWindows, waitFor } from "../lib/host.ts";

let host: Host;
let main: Page;
let foreign: Server;
let foreignOrigin = "";
let foreignHits: string[] = [];
let foreignHeaders: string[][] = [];

// A foreign origin on loopback: serves a script and a page, and accepts WebSocket upgrades.
function startForeignServer(): Promise<void> {
  foreign = createServer((req, res) => {
    foreignHits.push(`${req.method} ${req.url}`);
    foreignHeaders.push(Object.keys(req.headers));
    if (req.url?.endsWith(".js")) {
      res.writeHead(200, { "Content-Type": "text/javascript" });
      res.end("window.__foreignScriptRan = true;");
    } else {
      res.writeHead(200, { "Content-Type": "text/html", "Access-Control-Allow-Origin": "*" });
      res.end("<p>foreign</p>");
    }
  });
  foreign.on("upgrade", (req, socket) => {
    const accept = createHash("sha1")
      .update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    foreignHits.push(`WS ${req.url}`);
  });
  return new Promise((resolve) =>
    foreign.listen(0, "127.0.0.1", () => {
      foreignOrigin = `127.0.0.1:${(foreign.address() as AddressInfo).port}`;
      resolve();
    }),
  );
}

before(async () => {
  await startForeignServer();
  host = new Host([]);
  main = await host.page();
});

after(async () => {
  main?.close();
  await host?.stop();
  foreign?.close();
});

describe("bridge", () => {
  test("host commands answer JSON, errors name the argument and the command, unknown names run nothing", async () => {
    assert.deepEqual(await main.invoke("set_close_to_tray", { enabled: true }), { ok: true, value: null });
    assert.deepEqual(await main.invoke("set_capture_protection", { enabled: false, stale: 1 }), { ok: true, value: null });
    const bad = await main.invoke("set_close_to_tray", { enabled: "yes" });
    assert.equal(bad.ok, false);
    assert.match(bad.error!, /`enabled`.*`set_close_to_tray`/);
    for (const name of ["set_close_to_tra", "Set_Close_To_Tray", "session_load_"]) {
      const r = await main.invoke(name, { enabled: true });
      assert.equal(r.ok, false, name);
      assert.match(r.error!, /not found/);
    }
    const cmake = readFileSync(new URL("../../../host/CMakeLists.txt", import.meta.url), "utf8");
    const version = /project\(kelvra_desktop VERSION ([0-9.]+)/.exec(cmake)![1];
    assert.deepEqual(await main.invoke("app:version"), { ok: true, value: version });
    assert.deepEqual(await main.invoke("app:identifier"), { ok: true, value: "app.kelvra.vid" });
  });

  test("the page's web channel reaches the same table, as the window it belongs to", async () => {
    assert.deepEqual(await main.invokeChannel("set_close_to_tray", { enabled: true }), { ok: true, value: null });
    assert.match((await main.invokeChannel("set_close_to_tray", {})).error ?? "", /`enabled`.*`set_close_to_tray`/);
    assert.match((await main.invokeChannel("nope")).error ?? "", /not found/);
    assert.deepEqual(await main.invokeChannel("app:name"), { ok: true, value: "Kelvra Zav" });
    assert.match((await main.invokeChannel("window:set_title", { title: "x" })).error ?? "", /not allowed/);
  });

  test("a page cannot name another window: the caller header it sets is replaced", async () => {
    const r = await main.eval<string>(`new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", "/.kelvra/ipc/window%3Alist");
      xhr.setRequestHeader("Kelvra-Caller", "guess popout-0a1b2c3d");
      xhr.onload = () => resolve(xhr.getResponseHeader("Content-Type") + " " + xhr.responseText);
      xhr.send();
    })`);
    assert.match(r, /^application\/json \[.*"main".*\]$/);
    const get = await main.eval<string>(`new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("GET", "/.kelvra/ipc/window%3Alist");
      xhr.onload = () => resolve("loaded " + xhr.status);
      xhr.onerror = () => resolve("refused");
      xhr.send();
    })`);
    assert.equal(get, "refused", "only POST reaches the bridge");
  });
});

describe("requests to other servers", () => {
  test("carry nothing of the bridge: a plain cross-origin fetch works", async () => {
    foreignHits = [];
    foreignHeaders = [];
    const status = await main.eval<string>(`fetch("http://${foreignOrigin}/api/health").then((r) => String(r.status), (e) => String(e))`);
    assert.equal(status, "200");
    assert.deepEqual(foreignHits, ["GET /api/health"]);
    assert.ok(!foreignHeaders[0]!.some((h) => h.startsWith("kelvra")), `headers: ${foreignHeaders[0]}`);
  });
});

describe("content security policy", () => {
  test("a foreign script, a frame and a form are blocked; a WebSocket to any host is allowed", async () => {
    foreignHits = [];
    const result = await main.eval<Record<string, unknown>>(`new Promise((resolve) => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const out = {};
      const s = document.createElement("script");
      s.src = "http://${foreignOrigin}/evil.js";
      s.onload = () => (out.script = "loaded");
      s.onerror = () => (out.script = "blocked");
      document.head.appendChild(s);
      const f = document.createElement("iframe");
      f.src = "http://${foreignOrigin}/frame.html";
      document.body.appendChild(f);
      const form = document.createElement("form");
      form.action = "http://${foreignOrigin}/submit";
      form.method = "post";
      document.body.appendChild(form);
      try { form.submit(); } catch (e) { out.form = String(e); }
      const ws = new WebSocket("ws://${foreignOrigin}/socket");
      ws.onopen = () => { out.ws = "open"; ws.close(); };
      ws.onerror = () => (out.ws = out.ws || "error");
      setTimeout(() => {
        out.violations = violations.sort();
        out.foreignScriptRan = !!window.__foreignScriptRan;
        f.remove(); form.remove(); s.remove();
        resolve(out);
      }, 1500);
    })`);
    assert.equal(result.script, "blocked");
    assert.equal(result.foreignScriptRan, false);
    assert.equal(result.ws, "open");
    const violations = result.violations as string[];
    assert.ok(violations.some((v) => v.startsWith("script-src")), `script violation in ${violations}`);
    assert.ok(violations.includes("frame-src"), `frame violation in ${violations}`);
    assert.ok(violations.includes("form-action"), `form violation in ${violations}`);
    assert.deepEqual(foreignHits, ["WS /socket"], "nothing but the WebSocket reached the foreign server");
  });
});

describe("pop-out windows", () => {
  const label = "popout-0a1b2c3d-screen_1";

  test("created from main with creation events; acts only on itself within its set", async () => {
    await main.eval(`(() => {
      window.__events = [];
      for (const name of ["window://created", "window://creation-error", "window://destroyed"]) {
        const xhr = new XMLHttpRequest();
        xhr.open("POST", "/.kelvra/ipc/event%3Alisten", false);
        xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify({ event: name })));
        xhr.send();
      }
      window.__KELVRA_BRIDGE__.onEvent = (event, payload) => window.__events.push([event, payload]);
    })()`);
    const create = await main.invoke("webview:create", {
      label,
      url: "index.html?popout=" + encodeURIComponent("screen:1"),
      title: "Участник · Экран 1",
      width: 1280,
      height: 720,
      minWidth: 480,
      minHeight: 270,
      resizable: true,
      decorations: true,
      center: true,
      focus: true,
      background: "#07080a",
    });
    assert.deepEqual(create, { ok: true, value: null });
    await waitFor("created event", () => main.eval<boolean>(`window.__events.some(([e, p]) => e === "window://created" && p.label === "${label}")`));
    await waitFor("pop-out window shown", () => visibleWindows("Участник · Экран 1").length > 0);

    // A second window with the same label is a creation error, not a second window.
    await main.invoke("webview:create", { label, url: "index.html?popout=x" });
    await waitFor("creation-error event", () => main.eval<boolean>(`window.__events.some(([e]) => e === "window://creation-error")`));

    // Foreign or made-up pages and labels are refused outright.
    for (const [args, pattern] of [
      [{ label: "popout-0a1b2c3e", url: "https://example.com/" }, /own pages/],
      [{ label: "popout-0a1b2c3e", url: "assets/nothing.html" }, /own pages/],
      [{ label: "evil", url: "index.html" }, /`label`/],
      [{ label: "popout-xyz", url: "index.html" }, /`label`/],
    ] as const) {
      const r = await main.invoke("webview:create", args);
      assert.equal(r.ok, false, JSON.stringify(args));
      assert.match(r.error!, pattern);
    }

    const listed = await main.invoke("window:list");
    assert.deepEqual((listed.value as string[]).sort(), ["main", label]);

    const popout = await host.page("popout=screen");
    // Inside its set, on itself.
    assert.deepEqual(await popout.invoke("window:set_title", { title: "Вы · Экран 1" }), { ok: true, value: null });
    await waitFor("title set", () => visibleWindows("Вы · Экран 1").length > 0);
    assert.deepEqual(await popout.invoke("window:set_always_on_top", { alwaysOnTop: true }), { ok: true, value: null });
    assert.deepEqual(await popout.invoke("window:is_fullscreen"), { ok: true, value: false });
    assert.deepEqual(await popout.invoke("window:set_fullscreen", { fullscreen: true }), { ok: true, value: null });
    await waitFor("full screen", async () => (await popout.invoke("window:is_fullscreen")).value === true);
    await popout.invoke("window:set_fullscreen", { fullscreen: false });
    // Over the channel the pop-out is itself too.
    assert.match((await popout.invokeChannel("window:hide")).error ?? "", /not allowed/);
    assert.deepEqual(await popout.invokeChannel("window:is_fullscreen"), { ok: true, value: false });
    // Outside its set, or on another window: refused.
    for (const [name, args] of [
      ["window:hide", {}],
      ["window:show", {}],
      ["event:listen", { event: "x" }],
      ["webview:create", { label: "popout-11111111", url: "index.html" }],
      ["updater:check", {}],
    ] as const) {
      const r = await popout.invoke(name, args);
      assert.equal(r.ok, false, name);
      assert.match(r.error!, /not allowed/, name);
    }
    const other = await popout.invoke("window:close", { label: "main" });
    assert.match(other.error ?? "", /only control itself/);
    // Host commands are open to every window.
    assert.deepEqual(await popout.invoke("set_close_to_tray", { enabled: true }), { ok: true, value: null });
    // The main window's title is fixed.
    assert.match((await main.invoke("window:set_title", { title: "x" })).error ?? "", /not allowed/);
    popout.close();
  });

  test("a pop-out's close is never intercepted, and main hears it go", async () => {
    const [id] = await waitFor("pop-out shown", () => visibleWindows("Вы · Экран 1"));
    await closeActiveWindow(id!);
    await waitFor("destroyed event", () => main.eval<boolean>(`window.__events.some(([e, p]) => e === "window://destroyed" && p.label === "${label}")`));
    assert.deepEqual((await main.invoke("window:list")).value, ["main"]);
    assert.equal(host.running, true);
  });
});
