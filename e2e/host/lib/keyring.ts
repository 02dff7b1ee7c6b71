// The desktop's Secret Service as the user's own tools see it (secret-tool from libsecret-tools),
// and a private session bus on which no Secret Service runs nor can be started by activation.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { stopChild, waitFor } from "./host.ts";

// The attributes the host's credential vault files its one entry under.
export const VAULT_ATTRIBUTES = ["service", "app.kelvra.vid", "account", "refresh-token"];

function secretTool(args: string[], input?: string): { status: number; stdout: string } {
  try {
    const stdout = execFileSync("secret-tool", args, { encoding: "utf8", input, stdio: ["pipe", "pipe", "pipe"] });
    return { status: 0, stdout };
  } catch (e) {
    const err = e as { status?: number; stdout?: string };
    return { status: err.status ?? 1, stdout: err.stdout ?? "" };
  }
}

// The stored secret, or null when there is no entry.
export function vaultSecret(): string | null {
  const r = secretTool(["lookup", ...VAULT_ATTRIBUTES]);
  return r.status === 0 ? r.stdout : null;
}

// How many items carry the vault's attributes, in every collection, locked or not.
export function vaultItemCount(): number {
  const r = secretTool(["search", "--all", ...VAULT_ATTRIBUTES]);
  return r.stdout.split("\n").filter((line) => /^\[\/\S*\]$/.test(line)).length;
}

// The schema name libsecret files the host's entry under (lookups through the schema match it too).
const VAULT_SCHEMA = ["xdg:schema", "app.kelvra.vid.Credential"];

// Puts a secret into the host's entry, as the host itself would file it.
export function storeVaultSecret(secret: string): void {
  const r = secretTool(["store", "--label=refresh-token.app.kelvra.vid", ...VAULT_SCHEMA, ...VAULT_ATTRIBUTES], secret);
  if (r.status !== 0) throw new Error("secret-tool store failed");
}

export function clearVault(): void {
  secretTool(["clear", ...VAULT_ATTRIBUTES]);
}

// A session bus of our own. Bare: no service directories, so nothing is activated on demand and no
// Secret Service answers on it. With activation: the desktop's services start on demand (the
// keyring's password prompter among them), with `env` as their environment.
export class SessionBus {
  private readonly dir = mkdtempSync(join(tmpdir(), "kelvra-bus-"));
  private proc: ChildProcess | undefined;
  address = "";

  constructor(private readonly opts: { activation: boolean; env?: Record<string, string> } = { activation: false }) {}

  async start(): Promise<void> {
    const config = join(this.dir, "session.conf");
    writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${this.dir}</listen>
  <auth>EXTERNAL</auth>${this.opts.activation ? "\n  <standard_session_servicedirs/>" : ""}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    const proc = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...this.opts.env },
    });
    this.proc = proc;
    this.address = await new Promise<string>((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error("dbus-daemon did not print its address")), 10_000);
      proc.stdout?.on("data", (d: Buffer) => {
        out += d.toString();
        const line = out.split("\n")[0];
        if (out.includes("\n") && line) {
          clearTimeout(timer);
          resolve(line.trim());
        }
      });
      proc.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`dbus-daemon exited with ${code}`));
      });
    });
  }

  async stop(): Promise<void> {
    const proc = this.proc;
    this.proc = undefined;
    await stopChild(proc);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A keyring of the test's own: gnome-keyring-daemon with a fresh login collection (its password
// `PASSWORD`) on a private session bus that starts the desktop's password prompter on demand, so
// locking the collection makes the next write ask for the password in a window.
export class PrivateKeyring {
  static readonly PASSWORD = "kelvra-test-password";
  private readonly dir = mkdtempSync(join(tmpdir(), "kelvra-keyring-"));
  private readonly env = {
    XDG_DATA_HOME: join(this.dir, "data"),
    XDG_RUNTIME_DIR: join(this.dir, "run"),
    LANG: "C.UTF-8", // the prompt's title below
    LANGUAGE: "",
  };
  readonly bus = new SessionBus({ activation: true, env: this.env });
  private daemon: ChildProcess | undefined;
  // The window title of the unlock prompt.
  static readonly PROMPT_TITLE = "Unlock Login Keyring";

  async start(): Promise<void> {
    mkdirSync(this.env.XDG_DATA_HOME, { recursive: true });
    mkdirSync(this.env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    await this.bus.start();
    const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      stdio: ["pipe", "ignore", "ignore"],
      env: { ...process.env, ...this.env, DBUS_SESSION_BUS_ADDRESS: this.bus.address },
    });
    this.daemon = daemon;
    daemon.stdin?.end(PrivateKeyring.PASSWORD); // read to the end: no newline, or it is part of the password
    // Asked before the daemon owns its name, the bus would start another one (without the login
    // collection) by activation; and the daemon owns its name a moment before the collection exists.
    await waitFor("the private keyring on its bus", () => this.nameHasOwner());
    await waitFor("the private keyring's login collection", () => this.lockedState().status === 0);
  }

  // Locks the login collection, as a screen lock or a keyring that was never unlocked leaves it.
  lock(): void {
    const r = this.gdbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", ["[objectpath '/org/freedesktop/secrets/collection/login']"]);
    if (r.status !== 0) throw new Error("locking the login collection failed");
  }

  locked(): boolean {
    return this.lockedState().stdout.includes("true");
  }

  private lockedState(): { status: number; stdout: string } {
    return this.gdbus("/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get", ["org.freedesktop.Secret.Collection", "Locked"]);
  }

  private nameHasOwner(): boolean {
    const r = this.gdbus("/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", ["org.freedesktop.secrets"], "org.freedesktop.DBus");
    return r.stdout.includes("true");
  }

  // A method call over the private bus, to the keyring unless `dest` says otherwise.
  private gdbus(path: string, method: string, args: string[] = [], dest = "org.freedesktop.secrets"): { status: number; stdout: string } {
    try {
      const stdout = execFileSync("gdbus", ["call", "--address", this.bus.address, "--dest", dest, "--object-path", path, "--method", method, ...args], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "ignore"],
      });
      return { status: 0, stdout };
    } catch (e) {
      return { status: (e as { status?: number }).status ?? 1, stdout: "" };
    }
  }

  async stop(): Promise<void> {
    await stopChild(this.daemon);
    this.daemon = undefined;
    await this.bus.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
