// A stack of its own (serve.sh: the real LiveKit and this server, on free loopback ports), whose
// LiveKit is killed and restarted under a call; the shared test stack stays untouched. Its server
// starts on a fresh data folder (SQLite) whichever engine the suite runs on: the store is not its subject.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Room, dispose } from "@livekit/rtc-node";
import { WebSocket } from "ws";
import { createApp, type App } from "../src/app.ts";
import { loadConfig } from "../src/config.ts";
import { until } from "./helpers.ts";

const ADMIN_PASSWORD = "restart-admin-password";

const portFree = (port: number): Promise<boolean> =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });

/** A run of free ports: server, LiveKit, its RTC TCP and UDP, TURN, and a small relay range. */
async function freeBase(count: number): Promise<number> {
  for (let tries = 0; tries < 50; tries++) {
    const base = 20_000 + Math.floor(Math.random() * 30_000);
    const checks = await Promise.all(Array.from({ length: count }, (_, i) => portFree(base + i)));
    if (checks.every(Boolean)) return base;
  }
  throw new Error("no free ports");
}

interface Stack {
  url: string;
  livekitUrl: string;
  dataDir: string;
  serve: ChildProcess;
  output: () => string;
  stop: () => Promise<void>;
}

async function startStack(): Promise<Stack> {
  const base = await freeBase(10);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-restart-"));
  const dataDir = path.join(root, "data");
  let output = "";
  // Nothing of another stack's LiveKit settings: this one makes its own keys and addresses.
  const inherited = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("LIVEKIT_") && !name.startsWith("KELVRA_")));
  const serve = spawn("bash", [path.resolve(import.meta.dirname, "../scripts/serve.sh")], {
    env: {
      ...inherited,
      KELVRA_DATA_DIR: dataDir,
      KELVRA_PORT: String(base),
      KELVRA_ADMIN_PASSWORD: ADMIN_PASSWORD,
      LIVEKIT_PORT: String(base + 1),
      LIVEKIT_RTC_TCP_PORT: String(base + 2),
      LIVEKIT_RTC_UDP_PORT: String(base + 3),
      LIVEKIT_TURN_UDP_PORT: String(base + 4),
      LIVEKIT_TURN_RELAY_START: String(base + 5),
      LIVEKIT_TURN_RELAY_END: String(base + 9),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  serve.stdout!.on("data", (d: Buffer) => (output += d.toString()));
  serve.stderr!.on("data", (d: Buffer) => (output += d.toString()));
  await until("the stack to be ready", () => (/^ready /m.test(output) ? true : serve.exitCode !== null ? Promise.reject(new Error(output)) : undefined), 120_000);
  const stop = async () => {
    const exited = new Promise((r) => serve.once("exit", r));
    serve.kill("SIGTERM");
    await exited;
    fs.rmSync(root, { recursive: true, force: true });
  };
  return { url: `http://127.0.0.1:${base}`, livekitUrl: `ws://127.0.0.1:${base + 1}`, dataDir, serve, output: () => output, stop };
}

async function api(stack: Stack, method: string, path: string, token?: string, body?: unknown): Promise<any> {
  const res = await fetch(stack.url + path, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(res.ok, `${method} ${path}: ${res.status}`);
  return res.status === 204 ? null : res.json();
}

const livekitPid = (stack: Stack): number => Number(fs.readFileSync(path.join(stack.dataDir, "livekit.pid"), "utf8"));

describe("LiveKit killed and restarted under a call", () => {
  let stack: Stack;
  let token: string;
  let userId: string;
  before(async () => {
    stack = await startStack();
    const login = await api(stack, "POST", "/api/auth/login", undefined, { username: "admin", password: ADMIN_PASSWORD });
    token = login.access_token;
    userId = login.user.id;
  });
  after(async () => {
    await stack?.stop();
    await dispose(); // the native client library keeps the process alive until it is shut down
  });

  test("no process's command line carries LiveKit's API secret", () => {
    const [key, secret] = fs.readFileSync(path.join(stack.dataDir, "livekit-keys"), "utf8").trim().split(" ");
    assert.ok(key && secret);
    const cmdline = (pid: string): string => {
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      } catch {
        return ""; // gone meanwhile
      }
    };
    assert.match(cmdline(String(livekitPid(stack))), /livekit-server/);
    const carrying = fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p) && cmdline(p).includes(secret));
    assert.deepEqual(carrying, []);
  });

  test("the members it lost leave the roster, with the usual event, once it answers again; a server starting learns who is in", async () => {
    const channel = await api(stack, "POST", "/api/channels", token, { name: "restart" });
    const grant = await api(stack, "POST", `/api/channels/${channel.id}/voice-token`, token, {});
    const room = new Room();
    await room.connect(grant.url, grant.token, { autoSubscribe: false, dynacast: false });
    await until("the join webhook", async () => ((await api(stack, "GET", "/api/voice", token))[channel.id]?.includes(userId) ? true : undefined));

    // a community server starting beside a running LiveKit takes the members from it
    const config = loadConfig(["--port", "0"], { KELVRA_DATA_DIR: stack.dataDir, LIVEKIT_URL: stack.livekitUrl });
    const fresh: App = await createApp(config, () => undefined);
    try {
      await until("the starting server to learn the member", () => (fresh.services.voice.snapshot()[channel.id]?.includes(userId) ? true : undefined));
    } finally {
      await fresh.close();
    }

    const ws = new WebSocket(stack.url.replace(/^http/, "ws") + "/ws");
    const frames: Array<Record<string, unknown>> = [];
    ws.on("message", (data) => frames.push(JSON.parse(String(data))));
    await new Promise((r) => ws.once("open", r));
    ws.send(JSON.stringify({ t: "auth", token }));
    await until("ready", () => (frames.some((f) => f.t === "ready") ? true : undefined));

    // LiveKit dies without a word: no webhook tells the server
    process.kill(livekitPid(stack), "SIGKILL");
    await room.disconnect(); // the client gives up rather than rejoining the new LiveKit
    assert.ok((await api(stack, "GET", "/api/voice", token))[channel.id]?.includes(userId), "still listed while LiveKit is away");
    stack.serve.kill("SIGUSR1"); // serve.sh starts LiveKit again
    await until("the leave", () => (frames.some((f) => f.t === "voice" && f.channel_id === channel.id && f.user_id === userId && f.joined === false) ? true : undefined));
    assert.equal((await api(stack, "GET", "/api/voice", token))[channel.id], undefined);
    assert.match(stack.output(), /LiveKit server restarted/);
    ws.close();
  });
});
