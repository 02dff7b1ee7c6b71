// The program as a person runs it once installed: started through its desktop entry by GLib's
// launcher (`gio launch`, what GNOME's menu and gtk-launch use), found among the machine's processes by its executable and this test's own
// temporary folder, and driven over page-level DevTools like the hosts that tests start themselves.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Page, type TargetInfo, freePort, waitFor } from "./host.ts";

// A desktop entry's keys of the [Desktop Entry] group.
export function desktopEntry(path: string): Record<string, string> {
  const out: Record<string, string> = {};
  let inEntry = false;
  for (const line of readFileSync(path, "utf8").split("\n")) {
    if (line.startsWith("[")) inEntry = line.trim() === "[Desktop Entry]";
    else if (inEntry && line.includes("=")) out[line.slice(0, line.indexOf("=")).trim()] = line.slice(line.indexOf("=") + 1).trim();
  }
  return out;
}

// The process running `exe` (its real path) that was started with TMPDIR=`tmp`.
export function findProcess(exe: string, tmp: string): number | undefined {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`TMPDIR=${tmp}`)) return Number(entry);
    } catch {
      // not ours to read, or gone meanwhile
    }
  }
  return undefined;
}

// A process's state letter (R, S, Z…), or undefined once it is gone.
export function processState(pid: number): string | undefined {
  try {
    return /^State:\s+(\S)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1];
  } catch {
    return undefined;
  }
}

// Runs as root only: a private mount namespace in which the system's Qt libraries and Qt's folders
// are replaced by empty files and folders, so a program started in it can load no Qt but its own.
function hideSystemQtScript(dir: string): string {
  const script = join(dir, "hide-system-qt.sh");
  writeFileSync(
    script,
    [
      "set -e",
      'for f in /usr/lib/x86_64-linux-gnu/libQt6*.so.*; do [ -L "$f" ] || mount --bind /dev/null "$f"; done',
      'for d in /usr/lib/qt6 /usr/share/qt6 /usr/lib/x86_64-linux-gnu/qt6; do [ -d "$d" ] && mount -t tmpfs none "$d"; done',
      'exec "$@"',
      "",
    ].join("\n"),
  );
  return script;
}

export class InstalledProgram {
  readonly port = freePort();
  readonly tmp = mkdtempSync(join(tmpdir(), "kelvra-tmp-"));
  pid = 0;

  // exe: the executable the entry ends up running (its real path); env: what differs for the test.
  constructor(
    readonly entry: string,
    readonly exe: string,
    readonly home: string,
    readonly opts: { env?: Record<string, string>; hideSystemQt?: boolean } = {},
  ) {}

  async start(): Promise<void> {
    const env = {
      ...process.env,
      HOME: this.home,
      TMPDIR: this.tmp,
      XDG_RUNTIME_DIR: this.tmp,
      XDG_DATA_HOME: join(this.home, ".local/share"),
      XDG_CONFIG_HOME: join(this.home, ".config"),
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}`,
      ...this.opts.env,
    };
    const launch = this.opts.hideSystemQt
      ? ["unshare", ["-m", "--propagation", "private", "sh", hideSystemQtScript(this.tmp), "gio", "launch", this.entry]]
      : ["gio", ["launch", this.entry]];
    // The launcher starts the entry's command and returns; the program lives on by itself.
    const r = spawnSync(launch[0] as string, launch[1] as string[], { env, encoding: "utf8", timeout: 30_000 });
    if (r.status !== 0) throw new Error(`starting ${this.entry} failed (${r.status}): ${r.stderr}`);
    this.pid = await waitFor(`the process of ${this.exe}`, () => findProcess(this.exe, this.tmp), 30_000);
  }

  get running(): boolean {
    const state = processState(this.pid);
    return state !== undefined && state !== "Z";
  }

  // Files the process has mapped whose name matches `re` (its libraries).
  mappedFiles(re: RegExp): string[] {
    const files = new Set<string>();
    for (const line of readFileSync(`/proc/${this.pid}/maps`, "utf8").split("\n")) {
      const file = line.split(/\s+/)[5];
      if (file && re.test(file)) files.add(file);
    }
    return [...files];
  }

  async page(): Promise<Page> {
    const target = await waitFor(
      "the main page",
      async () => ((await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json()) as TargetInfo[]).find((t) => t.type === "page" && t.url.includes("kelvra://app/index.html")),
      30_000,
    );
    const page = await Page.connect(target);
    await waitFor("bridge in the page", () => page.eval<boolean>("document.readyState !== 'loading' && !!window.__KELVRA_BRIDGE__"), 20_000);
    return page;
  }

  // WM_CLASS of the program's visible main window, as xprop prints it ("instance", "class").
  async windowClass(): Promise<string> {
    const id = await waitFor("the main window", () => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(this.pid), "--name", "^Kelvra Zav$"], { encoding: "utf8" }).split("\n")[0];
      } catch {
        return undefined;
      }
    }, 20_000);
    return execFileSync("xprop", ["-id", id, "WM_CLASS"], { encoding: "utf8" }).replace(/^WM_CLASS\(STRING\) = /, "").trim();
  }

  async stop(): Promise<void> {
    if (!this.pid || !this.running) return;
    process.kill(this.pid, "SIGTERM");
    await waitFor("the program to end", () => !this.running, 15_000).catch(() => process.kill(this.pid, "SIGKILL"));
  }
}
