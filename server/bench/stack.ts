// Starts this server as a child process on a free port with a fresh data folder (no LiveKit needed),
// for benchmarks and tests that must measure the real server over real sockets; and a throw-away
// Redis for those that run several instances.
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export interface Stack {
  url: string;
  dataDir: string;
  stop(): Promise<void>;
  /** Ends the process at once (SIGKILL), as a machine that dies would. */
  kill(): Promise<void>;
}

export const ADMIN_PASSWORD = "bench-admin-password";

export function tempDataDir(): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-bench-"));
}

export async function startServer(dataDir: string, env: Record<string, string> = {}): Promise<Stack> {
  const here = path.resolve(import.meta.dirname, "..");
  // KELVRA_BENCH_CPUS in `env` (a taskset list, "2-3") pins the server to those cores
  const cpus = env.KELVRA_BENCH_CPUS;
  const command = [process.execPath, "--import", "tsx", "src/main.ts", "--port", "0"];
  const argv = cpus ? ["taskset", "-c", cpus, ...command] : command;
  const child: ChildProcess = spawn(argv[0]!, argv.slice(1), {
    cwd: here,
    env: { ...process.env, KELVRA_DATA_DIR: dataDir, KELVRA_ADMIN_PASSWORD: ADMIN_PASSWORD, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise<string>((resolve, reject) => {
    let out = "";
    child.stdout!.on("data", (d: Buffer) => {
      out += d.toString();
      const m = /^ready (\S+)$/m.exec(out);
      if (m) resolve(m[1]!);
    });
    child.once("exit", (code) => reject(new Error(`server exited with ${code}: ${out}`)));
  });
  const end = (signal: NodeJS.Signals) =>
    new Promise<void>((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once("exit", () => resolve());
      child.kill(signal);
    });
  return { url, dataDir, stop: () => end("SIGTERM"), kill: () => end("SIGKILL") };
}

/** A free loopback TCP port (asked of the system, then released). */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const port = (srv.address() as net.AddressInfo).port;
      srv.close(() => resolve(port));
    });
  });
}

/** Debian's redis-server on a free loopback port, nothing saved, in a temporary folder. */
export async function startRedis(): Promise<{ url: string; stop(): Promise<void> }> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-redis-"));
  const port = await freePort();
  const child = spawn("redis-server", ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise<void>((resolve, reject) => {
    let out = "";
    child.stdout!.on("data", (d: Buffer) => {
      out += d.toString();
      if (out.includes("Ready to accept connections")) resolve();
    });
    child.once("exit", (code) => reject(new Error(`redis-server exited with ${code}: ${out}`)));
  });
  return {
    url: `redis://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => {
          fs.rmSync(dir, { recursive: true, force: true });
          resolve();
        });
        child.kill("SIGTERM");
      }),
  };
}

export function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))]!;
}

export function summary(label: string, samples: number[]): string {
  const s = [...samples].sort((a, b) => a - b);
  const f = (x: number) => x.toFixed(2).padStart(8);
  return `${label.padEnd(44)} n=${String(s.length).padStart(6)}  p50 ${f(percentile(s, 50))} ms  p99 ${f(percentile(s, 99))} ms  max ${f(s.at(-1)!)} ms`;
}

export async function json(url: string, init: RequestInit = {}): Promise<any> {
  const res = await fetch(url, init);
  if (!res.ok) throw new Error(`${init.method ?? "GET"} ${url}: ${res.status} ${await res.text()}`);
  return res.status === 204 ? null : res.json();
}
