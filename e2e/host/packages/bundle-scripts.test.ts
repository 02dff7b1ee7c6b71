// The per-user bundle's install.sh and uninstall.sh on bundles whose program is a stand-in that
// writes down how it was started: where everything lands for the XDG folders and for homes whose
// path needs quoting, that the menu entry (started by GLib's launcher, as GNOME's menu and gtk-launch
// start it) reaches the program through the launcher and
// `current`, that a second version swaps `current` and keeps the first, and that uninstalling leaves
// only the user's own files.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { waitFor } from "../lib/host.ts";

const packaging = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../../packaging");

// A bundle laid out as scripts/package.sh lays it out, with a stand-in program.
function fakeBundle(dir: string, version: string): string {
  const root = join(dir, `kelvra-zav-${version}`);
  mkdirSync(join(root, "share/icons/48x48/apps"), { recursive: true });
  mkdirSync(join(root, "share/icons/scalable/apps"), { recursive: true });
  writeFileSync(join(root, "kelvra-zav"), `#!/bin/sh\nprintf '%s\\n' "$0" "$@" ${version} >"$KELVRA_FAKE_OUT"\n`);
  chmodSync(join(root, "kelvra-zav"), 0o755);
  writeFileSync(join(root, "share/icons/48x48/apps/kelvra-zav.png"), "png");
  writeFileSync(join(root, "share/icons/scalable/apps/kelvra-zav.svg"), "<svg/>");
  copyFileSync(join(packaging, "kelvra-zav.desktop.in"), join(root, "share/kelvra-zav.desktop.in"));
  writeFileSync(join(root, "install.sh"), readFileSync(join(packaging, "bundle/install.sh"), "utf8").replaceAll("@VERSION@", version));
  copyFileSync(join(packaging, "bundle/uninstall.sh"), join(root, "uninstall.sh"));
  chmodSync(join(root, "install.sh"), 0o755);
  chmodSync(join(root, "uninstall.sh"), 0o755);
  return root;
}

function files(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string): void => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (lstatSync(p).isDirectory()) walk(p);
      else out.push(p.slice(dir.length + 1));
    }
  };
  walk(dir);
  return out.sort();
}

// home: the home folder's name; data: XDG_DATA_HOME relative to it (undefined: not set; a relative
// value is ignored, as the XDG rule says); where the data goes, relative to the home.
const cases: { name: string; home: string; data?: string; expect: string }[] = [
  { name: "default folders", home: "home", expect: ".local/share" },
  { name: "XDG_DATA_HOME with a space", home: "home", data: "/my data", expect: "my data" },
  { name: "a relative XDG_DATA_HOME is ignored", home: "home", data: "relative", expect: ".local/share" },
  { name: "a home that needs quoting", home: "ho me'$x\"`\\", expect: ".local/share" },
];

for (const c of cases) {
  test(`bundle scripts: ${c.name}`, async () => {
    const work = mkdtempSync(join(tmpdir(), "kelvra-bundle-scripts-"));
    try {
      const home = join(work, c.home);
      mkdirSync(home);
      const dataHome = join(home, c.expect);
      const env: Record<string, string> = { ...process.env, HOME: home, KELVRA_FAKE_OUT: join(work, "started") } as Record<string, string>;
      delete env.XDG_DATA_HOME;
      delete env.XDG_CONFIG_HOME;
      if (c.data !== undefined) env.XDG_DATA_HOME = c.data.startsWith("/") ? join(home, c.data) : c.data;
      const sh = (cmd: string, args: string[] = []) => execFileSync(cmd, args, { env, encoding: "utf8", cwd: work });
      const started = join(work, "started");
      // Starts the menu entry and answers what the program was started as (its $0, then its version).
      const launch = async (entry: string): Promise<string[]> => {
        rmSync(started, { force: true });
        sh("gio", ["launch", entry]);
        const text = await waitFor("the program started", () => (existsSync(started) ? readFileSync(started, "utf8") : "").match(/^[^]*\n$/)?.[0]);
        return text.trim().split("\n");
      };
      // The user's own files, which must outlive the program.
      const userFiles = [join(dataHome, "app.kelvra.vid/QtWebEngine/Local Storage/leveldb"), join(home, ".config/autostart/other.desktop")];
      for (const f of userFiles) {
        mkdirSync(join(f, ".."), { recursive: true });
        writeFileSync(f, "mine");
      }

      sh(join(fakeBundle(join(work, "a"), "1.0.0"), "install.sh"));
      const root = join(dataHome, "kelvra-zav");
      assert.equal(readlinkSync(join(root, "current")), "versions/1.0.0");
      const entry = join(dataHome, "applications/kelvra-zav.desktop");
      sh("desktop-file-validate", [entry]);
      assert.deepEqual(await launch(entry), [join(root, "current/kelvra-zav"), "1.0.0"]);
      assert.ok(existsSync(join(dataHome, "icons/hicolor/48x48/apps/kelvra-zav.png")));
      assert.ok(existsSync(join(dataHome, "icons/hicolor/scalable/apps/kelvra-zav.svg")));

      // An update: the second version beside the first, `current` on the second.
      sh(join(fakeBundle(join(work, "b"), "1.1.0"), "install.sh"));
      assert.equal(readlinkSync(join(root, "current")), "versions/1.1.0");
      assert.deepEqual(readdirSync(join(root, "versions")).sort(), ["1.0.0", "1.1.0"]);
      assert.equal((await launch(entry)).pop(), "1.1.0");
      // The program's own autostart entry points into the installed folder.
      writeFileSync(join(home, ".config/autostart/app.kelvra.vid.desktop"), `[Desktop Entry]\nExec=${join(root, "versions/1.1.0/kelvra-zav")} --minimized\n`);

      sh(join(root, "current/uninstall.sh"));
      assert.deepEqual(files(home), userFiles.map((f) => f.slice(home.length + 1)).sort());
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
}
