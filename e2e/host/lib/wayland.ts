// The Wayland session that test-wayland.sh started (scripts/lib/wayland-session.sh): the windows sway
// shows, screenshots of its output read back as pixels, and a native window with its own sound.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chownSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HOST_UID, RESULTS_DIR, waitFor } from "./host.ts";
import { ProcessGroup } from "./share.ts";
import { toneWav } from "./voice.ts";

export interface SwayView {
  appId: string | null;
  pid: number;
  // "xdg_shell" for a native Wayland window, "xwayland" for an X11 one.
  shell: string;
  name: string;
  // Where its content is on the output, in output pixels.
  rect: { x: number; y: number; width: number; height: number };
  focused: boolean;
}

interface SwayNode {
  app_id?: string | null;
  pid?: number;
  shell?: string;
  name?: string | null;
  focused?: boolean;
  rect: { x: number; y: number; width: number; height: number };
  window_rect?: { x: number; y: number; width: number; height: number };
  nodes?: SwayNode[];
  floating_nodes?: SwayNode[];
}

// Every window (view) in sway's tree.
export function swayViews(): SwayView[] {
  const tree = JSON.parse(execFileSync("swaymsg", ["-t", "get_tree", "-r"], { encoding: "utf8" })) as SwayNode;
  const out: SwayView[] = [];
  const walk = (n: SwayNode): void => {
    if (typeof n.pid === "number") {
      const inner = n.window_rect ?? { x: 0, y: 0, width: n.rect.width, height: n.rect.height };
      out.push({
        appId: n.app_id ?? null,
        pid: n.pid,
        shell: n.shell ?? "",
        name: n.name ?? "",
        rect: { x: n.rect.x + inner.x, y: n.rect.y + inner.y, width: inner.width, height: inner.height },
        focused: !!n.focused,
      });
    }
    for (const c of [...(n.nodes ?? []), ...(n.floating_nodes ?? [])]) walk(c);
  };
  walk(tree);
  return out;
}

export interface Shot {
  width: number;
  height: number;
  // RGB, row by row.
  rgb: Buffer;
  at(x: number, y: number): [number, number, number];
}

// A screenshot of the whole output by grim (exact pixels), kept in the results as name.ppm.
export function grimShot(name: string): Shot {
  const ppm = execFileSync("grim", ["-t", "ppm", "-"], { maxBuffer: 64 * 1024 * 1024 });
  mkdirSync(RESULTS_DIR, { recursive: true });
  writeFileSync(join(RESULTS_DIR, `${name}.ppm`), ppm);
  // "P6\n<width> <height>\n<maxval>\n" then the pixels.
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.subarray(0, 64).toString("latin1"));
  if (!header || header[3] !== "255") throw new Error("grim gave no 8-bit PPM picture");
  const width = Number(header[1]);
  const height = Number(header[2]);
  const rgb = ppm.subarray(header[0].length);
  if (rgb.length < width * height * 3) throw new Error("grim's picture is cut short");
  return {
    width,
    height,
    rgb,
    at(x, y) {
      const i = (y * width + x) * 3;
      return [rgb[i]!, rgb[i + 1]!, rgb[i + 2]!];
    },
  };
}

/** Calls the test portal backend's control interface (scripts/lib/wayland/test-portal.py). */
export function testPortal(method: string, ...args: string[]): string {
  return execFileSync("gdbus", ["call", "--session", "-d", "org.freedesktop.impl.portal.desktop.kelvra", "-o", "/org/kelvra/TestPortal",
    "-m", `org.kelvra.TestPortal.${method}`, ...args], { encoding: "utf8" });
}

/**
 * A native Wayland window (a foot terminal) whose own child plays a tone in a loop, floated by sway at
 * a given content size, run as the session's user like the host. Stopped as a whole by its group.
 */
export class ToneWindow extends ProcessGroup {
  private constructor(proc: ChildProcess, readonly appId: string) {
    super(proc);
  }

  /** Without a tone (null) the window's child just waits. */
  static async open(appId: string, toneHz: number | null, size: { width: number; height: number }): Promise<ToneWindow> {
    const child = toneHz === null ? ["sleep", "infinity"] : ["sh", "-c", 'while :; do paplay "$0" || exit 1; done', toneWav(toneHz)];
    const home = mkdtempSync(join(tmpdir(), "kelvra-tone-window-"));
    const uid = HOST_UID !== undefined && HOST_UID !== process.getuid?.() ? HOST_UID : undefined;
    if (uid !== undefined) chownSync(home, uid, uid);
    const proc = spawn("foot", ["-a", appId, "-T", appId, ...child], {
      ...(uid !== undefined ? { uid, gid: uid } : {}),
      detached: true,
      stdio: "ignore",
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config") },
    });
    const win = new ToneWindow(proc, appId);
    await waitFor(`the window "${appId}" in sway's tree`, () => swayViews().some((v) => v.appId === appId), 15_000);
    execFileSync("swaymsg", [`[app_id="${appId}"]`, "floating", "enable,", "resize", "set", "width", `${size.width}px`, "height", `${size.height}px`]);
    await waitFor(`the window "${appId}" at ${size.width}×${size.height}`, () =>
      swayViews().some((v) => v.appId === appId && v.rect.width === size.width && v.rect.height === size.height), 15_000);
    return win;
  }

  /** Where sway shows its content now. */
  rect(): SwayView["rect"] | undefined {
    return swayViews().find((v) => v.appId === this.appId)?.rect;
  }

  moveTo(x: number, y: number): void {
    execFileSync("swaymsg", [`[app_id="${this.appId}"]`, "move", "position", String(x), String(y)]);
  }
}
