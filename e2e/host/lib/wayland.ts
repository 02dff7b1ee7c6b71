// The Wayland session that test-wayland.sh started (scripts/lib/wayland-session.sh): the windows sway
// shows, and screenshots of its output read back as pixels.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { RESULTS_DIR } from "./host.ts";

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
