// The reference community server for host tests: started alone (no LiveKit) on a free port with a
// fresh data folder and a known administrator password, stopped by its own process id. It listens
// on the loopback address unless told another one of this machine's addresses.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repoRoot = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");
export const ADMIN_USERNAME = "admin";
export const ADMIN_PASSWORD = "admin-host-e2e-password";

export class CommunityServer {
  private proc: ChildProcess | undefined;
  private port = 0;
  readonly dataDir = mkdtempSync(join(tmpdir(), "kelvra-host-e2e-server-"));
  log = "";

  constructor(readonly address = "127.0.0.1") {}

  get url(): string {
    return `http://${this.address}:${this.port}`;
  }

  // Starts the server; on a later call it starts again on the same port and data folder.
  async start(): Promise<void> {
    const proc = spawn(
      process.execPath,
      ["--import", "tsx", "src/main.ts", "--host", this.address, "--port", String(this.port), "--data-dir", this.dataDir, "--admin-password", ADMIN_PASSWORD],
      { cwd: join(repoRoot, "server"), stdio: ["ignore", "pipe", "pipe"] },
    );
    this.proc = proc;
    proc.stderr?.on("data", (d: Buffer) => (this.log += d.toString()));
    this.port = await new Promise<number>((resolvePort, reject) => {
      const timer = setTimeout(() => reject(new Error(`community server not ready within 60 s\n${this.log}`)), 60_000);
      proc.stdout?.on("data", (d: Buffer) => {
        this.log += d.toString();
        const m = /ready http:\/\/[^\s:]+:(\d+)/.exec(this.log);
        if (m) {
          clearTimeout(timer);
          resolvePort(Number(m[1]));
        }
      });
      proc.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`community server exited with ${code} before it was ready\n${this.log}`));
      });
    });
  }

  async stop(): Promise<void> {
    const proc = this.proc;
    this.proc = undefined;
    this.log = "";
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    await new Promise<void>((done) => {
      const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
      proc.once("exit", () => {
        clearTimeout(timer);
        done();
      });
      proc.kill("SIGTERM");
    });
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.dataDir, { recursive: true, force: true });
  }

  // A JSON call to the server's API as a non-browser client; answers the status and the parsed body.
  async post(path: string, body: unknown): Promise<{ status: number; body: unknown }> {
    const r = await fetch(this.url + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const text = await r.text();
    return { status: r.status, body: text ? (JSON.parse(text) as unknown) : null };
  }
}

// One of this machine's own IPv4 addresses other than loopback, if it has one: a server there is, to
// the browser engine, on another machine (only loopback counts as a trustworthy plain-http origin).
export function nonLoopbackAddress(): string | undefined {
  for (const addresses of Object.values(networkInterfaces())) {
    for (const a of addresses ?? []) {
      if (a.family === "IPv4" && !a.internal) return a.address;
    }
  }
  return undefined;
}
