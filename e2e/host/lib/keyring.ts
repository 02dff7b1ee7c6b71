// The desktop's Secret Service as the user's own tools see it (secret-tool from libsecret-tools),
// and a private session bus on which no Secret Service runs nor can be started by activation.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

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

// A session bus of our own with no service directories: nothing is activated on demand, so no
// Secret Service answers on it.
export class BareSessionBus {
  private readonly dir = mkdtempSync(join(tmpdir(), "kelvra-bare-bus-"));
  private proc: ChildProcess | undefined;
  address = "";

  async start(): Promise<void> {
    const config = join(this.dir, "session.conf");
    writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${this.dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    const proc = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "pipe"] });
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
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      await new Promise<void>((done) => {
        proc.once("exit", () => done());
        proc.kill("SIGTERM");
      });
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
