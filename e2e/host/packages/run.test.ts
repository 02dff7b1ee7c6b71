// scripts/run.sh as a newcomer uses it: the first run starts the community server and the client;
// quitting the client leaves the server running (the community's chat and voice go on); a second
// run uses that server instead of starting another; `run.sh --stop` ends it, LiveKit included.
// The client is the Release build that packages/test.sh made (KELVRA_RUN_BUILD_DIR).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, waitFor } from "../lib/host.ts";
import { findProcess, processState } from "../lib/installed.ts";
import { portsFree } from "../lib/voice.ts";

const top = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");
const build = process.env.KELVRA_RUN_BUILD_DIR ?? join(top, "build/package");
const dataDir = mkdtempSync(join(tmpdir(), "kelvra-run-data-"));
const port = freePort();

async function liveKitBase(): Promise<number> {
  for (let i = 0; i < 50; i++) {
    const base = 20000 + Math.floor(Math.random() * 20000);
    if (await portsFree(base, 24, "127.0.0.1")) return base;
  }
  throw new Error("no free port range for LiveKit");
}

const alive = (pid: number): boolean => ![undefined, "Z"].includes(processState(pid));
const serverPid = (): number => Number(readFileSync(join(dataDir, "serve.pid"), "utf8").trim());
async function answers(): Promise<boolean> {
  try {
    return (await fetch(`http://127.0.0.1:${port}/api/health`)).ok;
  } catch {
    return false;
  }
}

// One run.sh with its client: waits for the client's page, ends the client cleanly (SIGTERM, as at
// log-out) and answers what run.sh printed and its exit status.
async function runOnce(env: Record<string, string>): Promise<{ out: string; status: number | null }> {
  const tmp = mkdtempSync(join(tmpdir(), "kelvra-tmp-"));
  const devtools = freePort();
  const child = spawn("bash", [join(top, "scripts/run.sh")], {
    cwd: top,
    env: { ...process.env, ...env, TMPDIR: tmp, XDG_RUNTIME_DIR: tmp, HOME: tmp, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d: Buffer) => (out += d.toString()));
  child.stderr.on("data", (d: Buffer) => (out += d.toString()));
  const exited = new Promise<number | null>((done) => child.on("exit", (code) => done(code)));
  try {
    const pid = await waitFor("the client started by run.sh", () => findProcess(join(build, "app/kelvra-zav"), tmp), 600_000);
    // Once its page is up, the host ends cleanly on SIGTERM as on the tray's "Выйти".
    await waitFor("the client's page", async () => JSON.stringify(await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json()).includes("kelvra://app/index.html"), 30_000);
    process.kill(pid, "SIGTERM");
    const status = await exited;
    return { out, status };
  } finally {
    child.kill("SIGTERM");
    rmSync(tmp, { recursive: true, force: true });
  }
}

after(async () => {
  // Whatever happened, no server of this test outlives it.
  try {
    process.kill(serverPid(), "SIGTERM");
    await waitFor("the server to stop", () => !alive(serverPid()), 30_000);
  } catch {
    // not started, or stopped already
  }
  rmSync(dataDir, { recursive: true, force: true });
});

test("run.sh leaves the server running when the client quits, reuses it next time, and --stop ends it", async () => {
  const env = {
    KELVRA_DATA_DIR: dataDir,
    KELVRA_PORT: String(port),
    LIVEKIT_PORT: String(await liveKitBase()),
    KELVRA_ADMIN_PASSWORD: "admin-run-e2e-password",
    KELVRA_RUN_BUILD_DIR: build,
    // The LiveKit build is cached under the real home; the runs get homes of their own.
    KELVRA_CACHE_DIR: process.env.KELVRA_CACHE_DIR ?? join(process.env.XDG_CACHE_HOME ?? join(homedir(), ".cache"), "kelvra"),
  };
  const first = await runOnce(env);
  assert.equal(first.status, 0, first.out);
  assert.match(first.out, /starting the community server/);
  assert.match(first.out, /keeps running at .*bash scripts\/run\.sh --stop/);
  const pid = serverPid();
  assert.ok(alive(pid) && (await answers()), "the server runs on after the client quit");
  const livekitPid = Number(readFileSync(join(dataDir, "livekit.pid"), "utf8").trim());

  const second = await runOnce(env);
  assert.equal(second.status, 0, second.out);
  assert.match(second.out, new RegExp(`already running \\(process ${pid}\\)`));
  assert.doesNotMatch(second.out, /starting the community server/);
  assert.equal(serverPid(), pid);

  const stop = spawn("bash", [join(top, "scripts/run.sh"), "--stop"], { cwd: top, env: { ...process.env, ...env }, stdio: "ignore" });
  assert.equal(await new Promise((done) => stop.on("exit", done)), 0);
  assert.ok(!alive(pid) && !alive(livekitPid), "server and LiveKit stopped");
  assert.equal(await answers(), false);
});
