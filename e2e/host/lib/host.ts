// Drives the real desktop host under the X session that test.sh started (Xvfb + openbox + trayer):
// launches it with a private profile and temporary folder, talks to its pages over page-level
// DevTools, and looks at its windows and tray icon through the X tools.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { chownSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const HOST_BIN = process.env.KELVRA_HOST_BIN ?? "";
export const RESULTS_DIR = process.env.KELVRA_E2E_RESULTS ?? join(process.cwd(), "test-results");
// The user the host runs as when it is not the test's own: the Wayland session's (its desktop portal
// answers only that user's programs). Its home and temporary folders are handed to that user.
export const HOST_UID = process.env.KELVRA_E2E_HOST_UID ? Number(process.env.KELVRA_E2E_HOST_UID) : undefined;

function chownTree(path: string, uid: number): void {
  chownSync(path, uid, uid);
  for (const entry of readdirSync(path, { recursive: true })) chownSync(join(path, String(entry)), uid, uid);
}

// Polls `probe` until it gives a value: not undefined, null, false or an empty list.
export async function waitFor<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 15000): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== null && v !== false && !(Array.isArray(v) && v.length === 0)) return v as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await sleep(100);
  }
}

function x(cmd: string, args: string[]): string {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
}

// ---- page-level DevTools -------------------------------------------------------------------------

export interface TargetInfo {
  id: string;
  type: string;
  url: string;
  title: string;
  webSocketDebuggerUrl: string;
}

export class Page {
  private ws: WebSocket;
  private nextId = 0;
  private pending = new Map<number, (m: { result?: unknown; error?: { message: string } }) => void>();

  private constructor(ws: WebSocket) {
    this.ws = ws;
    ws.addEventListener("message", (ev) => {
      const m = JSON.parse(String(ev.data)) as { id?: number; result?: unknown; error?: { message: string } };
      if (m.id !== undefined) this.pending.get(m.id)?.(m);
    });
    // A page whose program ended (or crashed) answers nothing more: its calls fail instead of waiting.
    ws.addEventListener("close", () => {
      for (const answer of [...this.pending.values()]) answer({ error: { message: "the page's DevTools connection closed (did the program end?)" } });
    });
  }

  static async connect(target: TargetInfo): Promise<Page> {
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise<void>((resolve, reject) => {
      ws.addEventListener("open", () => resolve());
      ws.addEventListener("error", () => reject(new Error("DevTools connection failed")));
    });
    return new Page(ws);
  }

  send<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
    const id = ++this.nextId;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, (m) => {
        this.pending.delete(id);
        if (m.error) reject(new Error(`${method}: ${m.error.message}`));
        else resolve(m.result as T);
      });
      if (this.ws.readyState !== WebSocket.OPEN) {
        this.pending.delete(id);
        reject(new Error(`${method}: the page's DevTools connection is closed (did the program end?)`));
        return;
      }
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression (awaiting a promise) and returns its JSON value; throws on exceptions.
  async eval<T = unknown>(expression: string): Promise<T> {
    const r = await this.send<{ result: { value?: T }; exceptionDetails?: { text: string; exception?: { description?: string } } }>(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true },
    );
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value as T;
  }

  // A bridge call made exactly as ui/core/host.ts makes it; resolves {ok, value | error, bytes}.
  invoke(command: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value?: unknown; error?: string; bytes?: number }> {
    return this.eval(`new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + encodeURIComponent(${JSON.stringify(command)}));
      xhr.responseType = "arraybuffer";
      xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(${JSON.stringify(JSON.stringify(args))}));
      xhr.onload = () => {
        const type = (xhr.getResponseHeader("Content-Type") || "").split(";")[0];
        const text = new TextDecoder().decode(xhr.response);
        if (type === "application/octet-stream") resolve({ ok: true, bytes: xhr.response.byteLength });
        else if (type === "text/x-kelvra-error") resolve({ ok: false, error: text });
        else resolve({ ok: true, value: JSON.parse(text) });
      };
      xhr.onerror = () => resolve({ ok: false, error: "transport error" });
      xhr.send();
    })`);
  }

  // The same call over the page's web channel, as ui/core/host.ts makes it once the channel is up.
  async invokeChannel(command: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value?: unknown; error?: string; bytes?: number }> {
    await waitFor("web channel", () => this.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
    return this.eval(`new Promise((resolve) => {
      window.__KELVRA_BRIDGE__.channel().call(${JSON.stringify(command)}, ${JSON.stringify(JSON.stringify(args))}, (reply) => {
        const body = reply.slice(1);
        if (reply[0] === "j") resolve({ ok: true, value: JSON.parse(body) });
        else if (reply[0] === "b") resolve({ ok: true, bytes: body.length });
        else resolve({ ok: false, error: body });
      });
    })`);
  }

  // Resolves once the page's fonts are loaded and two more frames were drawn: what it shows now is
  // what a screenshot gets.
  painted(): Promise<boolean> {
    return this.eval("document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))");
  }

  async screenshot(name: string): Promise<string> {
    const r = await this.send<{ data: string }>("Page.captureScreenshot", { format: "png" });
    mkdirSync(RESULTS_DIR, { recursive: true });
    const path = join(RESULTS_DIR, name);
    writeFileSync(path, Buffer.from(r.data, "base64"));
    return path;
  }

  close(): void {
    this.ws.close();
  }
}

// ---- the host process --------------------------------------------------------------------------

// A loopback port that is free now (asked of the system, so parallel runs on one machine differ).
export function freePort(): number {
  const script = "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})";
  return Number(execFileSync(process.execPath, ["-e", script], { encoding: "utf8", env: { PATH: process.env.PATH ?? "" } }).trim());
}

export class Host {
  readonly proc: ChildProcess;
  // The DevTools port: a port that was free a moment ago (the engine cannot be asked to pick one).
  readonly port: number = freePort();
  readonly home: string;
  readonly tmp: string;
  private exitCode: number | null | undefined = undefined;
  private exited: Promise<number | null>;
  log = "";

  // env: variables that differ from the test's own (a private session bus or display); bin: another
  // copy of the program to run.
  constructor(args: string[], opts: { home?: string; tmp?: string; env?: Record<string, string>; bin?: string } = {}) {
    if (!HOST_BIN) throw new Error("KELVRA_HOST_BIN is not set (run through e2e/host/test.sh)");
    this.home = opts.home ?? mkdtempSync(join(tmpdir(), "kelvra-home-"));
    this.tmp = opts.tmp ?? mkdtempSync(join(tmpdir(), "kelvra-tmp-"));
    const uid = HOST_UID !== undefined && HOST_UID !== process.getuid?.() ? HOST_UID : undefined;
    if (uid !== undefined) {
      chownTree(this.home, uid);
      chownTree(this.tmp, uid);
    }
    this.proc = spawn(opts.bin ?? HOST_BIN, args, {
      ...(uid !== undefined ? { uid, gid: uid } : {}),
      env: {
        ...process.env,
        HOME: this.home,
        TMPDIR: this.tmp,
        XDG_RUNTIME_DIR: this.tmp, // single-instance socket and lock: private to this test (0700)
        XDG_DATA_HOME: join(this.home, ".local/share"),
        XDG_CONFIG_HOME: join(this.home, ".config"),
        QTWEBENGINE_DISABLE_SANDBOX: "1",
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}`,
        ...opts.env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.proc.stdout?.on("data", (d: Buffer) => (this.log += d.toString()));
    this.proc.stderr?.on("data", (d: Buffer) => (this.log += d.toString()));
    this.exited = new Promise((resolve) => this.proc.on("exit", (code) => {
      this.exitCode = code;
      resolve(code);
    }));
  }

  get running(): boolean {
    return this.exitCode === undefined;
  }

  waitExit(timeoutMs = 15000): Promise<number | null> {
    return Promise.race([
      this.exited,
      sleep(timeoutMs).then(() => {
        throw new Error(`host did not exit within ${timeoutMs} ms\n${this.log.slice(-2000)}`);
      }),
    ]);
  }

  async targets(): Promise<TargetInfo[]> {
    const r = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return ((await r.json()) as TargetInfo[]).filter((t) => t.type === "page");
  }

  // The page of a window, found by a substring of its address; waits until its bridge is ready.
  async page(urlPart = "kelvra://app/index.html", timeoutMs = 20000): Promise<Page> {
    const target = await waitFor(`page ${urlPart}`, async () => (await this.targets()).find((t) => t.url.includes(urlPart)), timeoutMs);
    const page = await Page.connect(target);
    await waitFor("bridge in the page", () => page.eval<boolean>("document.readyState !== 'loading' && !!window.__KELVRA_BRIDGE__"), timeoutMs);
    return page;
  }

  async stop(): Promise<void> {
    if (!this.running) return;
    this.proc.kill("SIGTERM");
    await this.waitExit(10000).catch(() => this.proc.kill("SIGKILL"));
  }
}

// ---- X11: windows and the tray ------------------------------------------------------------------

export interface XWindow {
  id: string;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
}

// Every window of the host's process class, from the X tree.
export function hostWindows(): XWindow[] {
  const tree = x("xwininfo", ["-root", "-tree"]);
  const out: XWindow[] = [];
  const re = /^\s*(0x[0-9a-f]+) "([^"]*)": \("kelvra-zav" "app\.kelvra\.vid"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/;
  for (const line of tree.split("\n")) {
    const m = re.exec(line);
    if (m) out.push({ id: m[1]!, name: m[2]!, width: +m[3]!, height: +m[4]!, x: +m[5]!, y: +m[6]! });
  }
  return out;
}

// Visible top-level windows whose title is exactly `title`.
export function visibleWindows(title: string): string[] {
  return x("xdotool", ["search", "--onlyvisible", "--name", `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`])
    .split("\n")
    .filter(Boolean);
}

export function isMapped(id: string): boolean {
  return /Map State: IsViewable/.test(x("xwininfo", ["-id", id]));
}

// The tray icon: a small window of ours embedded in the tray host.
export function trayIcon(): XWindow | undefined {
  return hostWindows().find((w) => w.width <= 64 && w.height <= 64 && w.width > 4 && w.name === "Kelvra Zav");
}

export async function clickAt(px: number, py: number, button: 1 | 2 | 3 = 1): Promise<void> {
  // No --sync: it waits for a motion event, and there is none when the pointer is already there.
  x("xdotool", ["mousemove", String(px), String(py)]);
  await waitFor("the pointer in place", () => x("xdotool", ["getmouselocation", "--shell"]).includes(`X=${px}\nY=${py}\n`));
  x("xdotool", ["click", String(button)]);
}

export async function clickTray(button: 1 | 3 = 1): Promise<void> {
  const icon = await waitFor("tray icon", () => trayIcon());
  await clickAt(icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), button);
}

// The tray icon's menu while it is open: a mapped window of ours the size of a short menu (neither
// the tray icon nor a page window).
export function trayMenuOpen(): boolean {
  return hostWindows().some((w) => w.width > 64 && w.width < 600 && w.height > 4 && w.height < 300 && isMapped(w.id));
}

// Right-clicks the tray icon and waits for its menu.
export async function openTrayMenu(): Promise<void> {
  await clickTray(3);
  await waitFor("the tray menu", () => trayMenuOpen());
}

export function key(...keys: string[]): void {
  x("xdotool", ["key", "--clearmodifiers", ...keys]);
}

export function activeWindowName(): string {
  return x("xdotool", ["getactivewindow", "getwindowname"]);
}

// Asks the window manager to close the active window, as the user's close button or Alt+F4 does.
export async function closeActiveWindow(id: string): Promise<void> {
  x("xdotool", ["windowactivate", "--sync", id]);
  await waitFor("the window active", () => BigInt(x("xdotool", ["getactivewindow"]) || "0") === BigInt(id));
  key("alt+F4");
}

// An X server of the test's own with a 3840 × 2160 screen and no window manager, for capture at
// that size (the shared session's screen is 1920 × 1080).
export class UhdDisplay {
  private proc: ChildProcess | undefined;
  display = "";

  async start(): Promise<void> {
    const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "3840x2160x24", "-nolisten", "tcp", "+extension", "RANDR"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    this.proc = proc;
    const fd = proc.stdio[3] as NodeJS.ReadableStream;
    let out = "";
    fd.on("data", (d: Buffer) => (out += d.toString()));
    this.display = `:${await waitFor("the 4K X server's display number", () => /^\d+\n/.exec(out)?.[0].trim(), 10000)}`;
  }

  async stop(): Promise<void> {
    await stopChild(this.proc);
    this.proc = undefined;
  }
}

// Ends a helper process the test started (SIGTERM) and waits for it.
export async function stopChild(proc: ChildProcess | undefined): Promise<void> {
  if (proc && proc.exitCode === null && proc.signalCode === null) {
    await new Promise<void>((done) => {
      proc.once("exit", () => done());
      proc.kill("SIGTERM");
    });
  }
}

// Host processes started with this temporary folder (that is, of one test's instance key).
export function hostProcesses(tmp: string): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (argv0 !== HOST_BIN) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (env.includes(`TMPDIR=${tmp}`)) pids.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  return pids;
}

export function rootScreenshot(name: string): string {
  mkdirSync(RESULTS_DIR, { recursive: true });
  const path = join(RESULTS_DIR, name);
  x("import", ["-window", "root", path]);
  return path;
}

/** A process and everything below it (children, their children, …), the root first. */
export function processTree(root: number): number[] {
  const parent = new Map<number, number>();
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      parent.set(Number(e), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, ppid] of parent) if (ppid === out[i]) out.push(pid);
  return out;
}

/**
 * Variables for the host's environment alone, from KELVRA_BENCH_HOST_ENV="NAME=value NAME=value" (the
 * benchmarks' way to try an engine or allocator setting in the host without changing the browser's).
 */
export function benchHostEnv(): Record<string, string> {
  const pairs = (process.env.KELVRA_BENCH_HOST_ENV ?? "").split(/\s+/).filter((kv) => kv.includes("="));
  return Object.fromEntries(pairs.map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]));
}
