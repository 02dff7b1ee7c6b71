// The packages as people install them (built by scripts/package.sh into dist/, run by
// packages/test.sh): the .deb installed and purged with apt, the per-user bundle installed and
// removed with its own scripts. Each is started through its desktop entry, its window carries the
// class the entry names, it signs in against the reference server, and once removed nothing of it
// is left but the user's data (local settings and the sign-in in the Secret Service).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ADMIN_PASSWORD, ADMIN_USERNAME, CommunityServer } from "../lib/server.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import { InstalledProgram, desktopEntry } from "../lib/installed.ts";
import { clearVault, vaultSecret } from "../lib/keyring.ts";

const dist = process.env.KELVRA_DIST ?? resolve(fileURLToPath(new URL(".", import.meta.url)), "../../../dist");
const one = (re: RegExp): string => {
  const found = readdirSync(dist).filter((f) => re.test(f));
  assert.equal(found.length, 1, `exactly one ${re} in ${dist}: ${found.join(", ")}`);
  return join(dist, found[0]!);
};

function run(cmd: string, args: string[], env: Record<string, string> = {}): string {
  return execFileSync(cmd, args, { encoding: "utf8", env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
}

// Every path below `dir` (files, links and folders), relative to it.
function tree(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string): void => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      out.push(p.slice(dir.length + 1));
      if (lstatSync(p).isDirectory()) walk(p);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

// Starts the program through its entry, checks its window's class against the entry, signs in.
async function startAndSignIn(program: InstalledProgram, server: CommunityServer): Promise<void> {
  clearVault(); // an earlier sign-in would skip the sign-in card
  await program.start();
  assert.equal(await program.windowClass(), `"kelvra-zav", "${desktopEntry(program.entry).StartupWMClass}"`);
  const page = await pointAtServer(program, server.url);
  await signInHost(page, ADMIN_USERNAME, ADMIN_PASSWORD);
  page.close();
  assert.ok(vaultSecret(), "the sign-in is kept in the Secret Service");
}

describe("installed packages", () => {
  const server = new CommunityServer();
  before(() => server.start());
  after(() => server.dispose());

  const asRoot = process.getuid?.() === 0;
  test("the .deb installs with apt, starts from its menu entry, signs in and purges clean", { skip: !asRoot && "apt needs root" }, async () => {
    const deb = one(/^kelvra-zav_.*_amd64\.deb$/);
    const apt = ["-o", "DPkg::Lock::Timeout=900", "-y", "-qq", "--no-install-recommends"];
    const env = { DEBIAN_FRONTEND: "noninteractive" };
    run("apt-get", [...apt, "install", deb], env);
    const home = mkdtempSync(join(tmpdir(), "kelvra-home-"));
    let program: InstalledProgram | undefined;
    try {
      const files = run("dpkg-query", ["-L", "kelvra-zav"]).split("\n").filter((f) => f && !lstatSync(f).isDirectory());
      for (const f of ["/usr/lib/kelvra-zav/kelvra-zav", "/usr/share/applications/kelvra-zav.desktop", "/usr/share/metainfo/app.kelvra.vid.metainfo.xml",
        "/usr/share/icons/hicolor/48x48/apps/kelvra-zav.png", "/usr/share/icons/hicolor/scalable/apps/kelvra-zav.svg"]) {
        assert.ok(files.includes(f), `${f} is in the package`);
      }
      assert.equal(readlinkSync("/usr/bin/kelvra-zav"), "../lib/kelvra-zav/kelvra-zav");
      program = new InstalledProgram("/usr/share/applications/kelvra-zav.desktop", "/usr/lib/kelvra-zav/kelvra-zav", home);
      await startAndSignIn(program, server);
      await program.stop();

      run("apt-get", [...apt, "purge", "kelvra-zav"], env);
      assert.deepEqual(files.filter((f) => existsSync(f)), [], "no file of the package is left");
      assert.ok(!existsSync("/usr/lib/kelvra-zav"));
      // Anything named after the program (the community server's own service is another program).
      const named = ["(", "-name", "kelvra-zav", "-o", "-name", "kelvra-zav.*", "-o", "-name", "kelvra-zav_*", "-o", "-name", "app.kelvra.vid*", ")"];
      assert.equal(run("find", ["/usr", "/etc", "/opt", "/var/lib/dpkg/info", ...named]).trim(), "");
      assert.ok(vaultSecret(), "the sign-in stays");
    } finally {
      await program?.stop();
      if (existsSync("/usr/lib/kelvra-zav")) run("apt-get", [...apt, "purge", "kelvra-zav"], env);
      rmSync(home, { recursive: true, force: true });
    }
  });

  test("the per-user bundle installs, starts from its menu entry without the system's Qt, signs in and uninstalls clean", async () => {
    const tarball = one(/^kelvra-zav-.*-linux-x86_64\.tar\.gz$/);
    const version = /^kelvra-zav-(.*)-linux-x86_64\.tar\.gz$/.exec(tarball.split("/").pop()!)![1]!;
    const home = mkdtempSync(join(tmpdir(), "kelvra-home-"));
    const unpacked = mkdtempSync(join(tmpdir(), "kelvra-bundle-"));
    const env = { HOME: home, XDG_DATA_HOME: join(home, ".local/share"), XDG_CONFIG_HOME: join(home, ".config") };
    const root = join(home, ".local/share/kelvra-zav");
    let program: InstalledProgram | undefined;
    try {
      run("tar", ["-xzf", tarball, "-C", unpacked]);
      assert.deepEqual(readdirSync(unpacked), [`kelvra-zav-${version}`], "one top folder");
      run(join(unpacked, `kelvra-zav-${version}`, "install.sh"), [], env);
      assert.equal(readlinkSync(join(root, "current")), `versions/${version}`);
      assert.match(readFileSync(join(home, ".local/bin/kelvra-zav"), "utf8"), /^exec "\$HOME\/\.local\/share\/kelvra-zav\/current\/kelvra-zav" "\$@"$/m);
      const entry = join(home, ".local/share/applications/kelvra-zav.desktop");
      run("desktop-file-validate", [entry]);
      assert.equal(desktopEntry(entry).Exec, join(home, ".local/bin/kelvra-zav"));
      assert.ok(existsSync(join(home, ".local/share/icons/hicolor/256x256/apps/kelvra-zav.png")));

      const exe = join(root, "versions", version, "kelvra-zav");
      program = new InstalledProgram(entry, exe, home, { hideSystemQt: asRoot });
      await startAndSignIn(program, server);
      const qt = program.mappedFiles(/\/libQt6/);
      assert.ok(qt.length > 0 && qt.every((f) => f.startsWith(join(root, "versions", version, "lib") + "/")), `Qt comes from the bundle: ${qt.join(", ")}`);
      await program.stop();

      run(join(root, "current", "uninstall.sh"), [], env);
      const left = tree(home);
      assert.deepEqual(left.filter((p) => /kelvra-zav/.test(p)), [], "nothing of the program is left");
      assert.ok(left.some((p) => p.startsWith(".local/share/app.kelvra.vid")), "the local settings stay");
      assert.ok(vaultSecret(), "the sign-in stays");
    } finally {
      await program?.stop();
      rmSync(home, { recursive: true, force: true });
      rmSync(unpacked, { recursive: true, force: true });
    }
  });
});
