// The server as a service of its own (scripts/install-service.sh): installed into a folder of the
// test's own, its two units pass systemd's checks, the LiveKit secret is in the key file only and
// only its user may read it, and each unit's command, run with the unit's environment as systemd
// runs it, brings up LiveKit and the server, which reach each other with that key pair. (systemd
// itself need not run: the units are checked with `systemd-analyze verify`.)
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { until } from "./helpers.ts";

const installer = path.resolve(import.meta.dirname, "../scripts/install-service.sh");
const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-service-"));
const dirs = { prefix: `${root}/opt`, config: `${root}/etc`, data: `${root}/var`, units: `${root}/units` };
const units = ["kelvra-zav-livekit", "kelvra-zav-server"].map((u) => path.join(dirs.units, `${u}.service`));
const children: ChildProcess[] = [];

const portFree = (port: number): Promise<boolean> =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });

async function freeBase(count: number): Promise<number> {
  for (let tries = 0; tries < 50; tries++) {
    const base = 20_000 + Math.floor(Math.random() * 30_000);
    if ((await Promise.all(Array.from({ length: count }, (_, i) => portFree(base + i)))).every(Boolean)) return base;
  }
  throw new Error("no free ports");
}

let base = 0;
function install(...extra: string[]): string {
  return execFileSync("bash", [installer, "--user", os.userInfo().username, "--no-start", "--port", String(base), "--livekit-port", String(base + 1),
    "--prefix", dirs.prefix, "--config-dir", dirs.config, "--data-dir", dirs.data, "--unit-dir", dirs.units, ...extra], { encoding: "utf8" });
}

// The [Service] section of a unit: the command, its folder and its environment as systemd builds it.
function serviceOf(unit: string): { exec: string[]; cwd?: string; env: Record<string, string> } {
  const env: Record<string, string> = {};
  let exec: string[] = [];
  let cwd: string | undefined;
  const loadEnvFile = (file: string) => {
    for (const line of fs.readFileSync(file, "utf8").split("\n")) {
      const m = /^([A-Z_][A-Z0-9_]*)=(.*)$/.exec(line);
      if (m) env[m[1]!] = m[2]!;
    }
  };
  for (const line of fs.readFileSync(unit, "utf8").split("\n")) {
    const [key, ...rest] = line.split("=");
    const value = rest.join("=");
    if (key === "ExecStart") exec = value.split(" ");
    else if (key === "WorkingDirectory") cwd = value;
    else if (key === "EnvironmentFile") loadEnvFile(value.replace(/^-/, ""));
    else if (key === "Environment") Object.assign(env, Object.fromEntries([value.split("=", 2) as [string, string]]));
  }
  return { exec, cwd, env };
}

// Starts a unit's command with only systemd's basic environment and the unit's own.
function run(unit: string): { output: () => string; proc: ChildProcess } {
  const s = serviceOf(unit);
  const proc = spawn(s.exec[0]!, s.exec.slice(1), { cwd: s.cwd ?? "/", env: { PATH: process.env.PATH ?? "/usr/bin:/bin", LANG: "C.UTF-8", ...s.env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(proc);
  let out = "";
  proc.stdout?.on("data", (d: Buffer) => (out += d.toString()));
  proc.stderr?.on("data", (d: Buffer) => (out += d.toString()));
  return { output: () => out, proc };
}

before(async () => {
  base = await freeBase(25);
  install();
});

after(async () => {
  for (const proc of children) {
    if (proc.exitCode !== null || proc.signalCode !== null) continue;
    await new Promise<void>((done) => {
      proc.once("exit", () => done());
      proc.kill("SIGTERM");
    });
  }
  fs.rmSync(root, { recursive: true, force: true });
});

test("the units pass systemd's checks and keep the LiveKit secret in the key file alone", () => {
  execFileSync("systemd-analyze", ["verify", ...units], { stdio: "pipe" });
  const keys = path.join(dirs.config, "livekit.keys");
  assert.equal(fs.statSync(keys).mode & 0o777, 0o600);
  const [key, secret] = fs.readFileSync(keys, "utf8").trim().split(": ");
  assert.match(key!, /^API[0-9a-f]{12}$/);
  assert.match(secret!, /^[0-9a-f]{48}$/);
  const elsewhere = [...units, path.join(dirs.config, "livekit.yaml"), path.join(dirs.config, "server.env")].filter((f) => fs.readFileSync(f, "utf8").includes(secret!));
  assert.deepEqual(elsewhere, []);
  assert.equal(fs.statSync(dirs.data).mode & 0o777, 0o700);
  // Installing again (an update) keeps the key pair.
  install();
  assert.equal(fs.readFileSync(keys, "utf8").trim(), `${key}: ${secret}`);
});

test("the units' commands start LiveKit and the server, which talk with the key pair", async () => {
  const livekit = run(units[0]!);
  const server = run(units[1]!);
  await until("the server ready", () => /^ready http:\/\/127\.0\.0\.1:\d+$/m.exec(server.output()) ?? undefined, 60_000);
  assert.match(server.output(), new RegExp(`data folder: ${dirs.data}`));
  assert.deepEqual(await (await fetch(`http://127.0.0.1:${base}/api/health`)).json(), { ok: true, web: false });
  // The server asks LiveKit for its rooms at start; LiveKit accepts that only with the shared key.
  await until("the server's call to LiveKit", () => /RoomService\.ListRooms.*"status": "200"/.exec(livekit.output()) ?? undefined, 30_000);
});

test("--remove takes the services, code and settings away and keeps the data", async () => {
  for (const proc of children) proc.kill("SIGTERM");
  await until("the services stopped", () => (children.every((p) => p.exitCode !== null || p.signalCode !== null) ? true : undefined), 30_000);
  const dataFiles = fs.readdirSync(dirs.data);
  assert.ok(dataFiles.length > 0, "the server wrote its data");
  install("--remove");
  assert.deepEqual([dirs.prefix, dirs.config, ...units].filter((p) => fs.existsSync(p)), []);
  assert.deepEqual(fs.readdirSync(dirs.data), dataFiles);
});
