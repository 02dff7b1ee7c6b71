// Messages per second through the whole cluster (scripts/serve-cluster.sh: nginx, two instances on
// PostgreSQL and Redis): POSTERS members post as fast as their answers come for DURATION, while
// LISTENERS sockets opened through nginx (spread over both instances) receive every message. Prints
// posts answered per second, the POST's round trip and the time from the POST to each socket's
// "message" frame. Then, in the same run, the same load on one instance directly (no nginx), for
// comparison.
import { spawn } from "node:child_process";
import path from "node:path";
import { WebSocket } from "ws";
import { ADMIN_PASSWORD, json, summary } from "./stack.ts";

const POSTERS = Number(process.env.POSTERS ?? 32);
const LISTENERS = Number(process.env.LISTENERS ?? 200);
const DURATION = Number(process.env.DURATION ?? 10);

interface Cluster {
  url: string;
  instances: string[];
  stop(): Promise<void>;
}

async function startCluster(): Promise<Cluster> {
  const here = path.resolve(import.meta.dirname, "..");
  const child = spawn("bash", ["scripts/serve-cluster.sh"], {
    cwd: here,
    env: { ...process.env, KELVRA_ADMIN_PASSWORD: ADMIN_PASSWORD, KELVRA_CLUSTER_DIR: "" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  const url = await new Promise<string>((resolve, reject) => {
    child.stdout.on("data", (d: Buffer) => {
      out += d.toString();
      const m = /^ready (\S+)$/m.exec(out);
      if (m) resolve(m[1]!);
    });
    child.once("exit", (code) => reject(new Error(`serve-cluster.sh exited with ${code}: ${out}`)));
  });
  const instances = [...out.matchAll(/^instance \d+ (\S+) pid/gm)].map((m) => m[1]!);
  return {
    url,
    instances,
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}

async function member(base: string, adminToken: string, name: string): Promise<string> {
  const invite = await json(`${base}/api/admin/invites`, { method: "POST", headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" }, body: "{}" });
  const reply = await json(`${base}/api/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ invite_code: invite.code, username: name, password: "password-" + name }),
  });
  return reply.access_token;
}

async function run(label: string, postUrl: string, listenUrl: string, adminToken: string, posters: string[]): Promise<void> {
  const auth = { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" };
  const channel = await json(`${postUrl}/api/channels`, { method: "POST", headers: auth, body: JSON.stringify({ name: `bench-${Date.now() % 1e6}` }) });
  const sentAt = new Map<string, number>();
  const delivery: number[] = [];
  let received = 0;
  const sockets = await Promise.all(
    Array.from({ length: LISTENERS }, () => new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(listenUrl.replace(/^http/, "ws") + "/ws");
      ws.on("open", () => ws.send(JSON.stringify({ t: "auth", token: adminToken })));
      ws.on("error", reject);
      ws.on("message", (data) => {
        const t = performance.now();
        const f = JSON.parse(data.toString());
        if (f.t === "ready") resolve(ws);
        if (f.t !== "message" || f.message.channel_id !== channel.id) return;
        received++;
        const start = sentAt.get(f.message.body);
        if (start !== undefined) delivery.push(t - start);
      });
    })),
  );

  const roundTrips: number[] = [];
  let answered = 0;
  let failed = 0;
  const end = performance.now() + DURATION * 1000;
  const started = performance.now();
  await Promise.all(
    posters.map(async (token, p) => {
      for (let n = 0; performance.now() < end; n++) {
        const body = `${p}:${n}`;
        const t0 = performance.now();
        sentAt.set(body, t0);
        const res = await fetch(`${postUrl}/api/channels/${channel.id}/messages`, {
          method: "POST",
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: JSON.stringify({ body }),
        });
        await res.arrayBuffer();
        if (res.ok) {
          answered++;
          roundTrips.push(performance.now() - t0);
        } else failed++;
      }
    }),
  );
  const elapsed = (performance.now() - started) / 1000;
  const expected = answered * LISTENERS;
  const deadline = performance.now() + 30_000;
  while (received < expected && performance.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  for (const ws of sockets) ws.close();

  console.log(`${label}: ${POSTERS} posters, ${LISTENERS} sockets, ${DURATION} s`);
  console.log(`  ${(answered / elapsed).toFixed(0)} posts/s answered (${answered} posts, ${failed} failed), ${((received) / elapsed).toFixed(0)} frames/s delivered, ${received} of ${expected} frames arrived`);
  console.log("  " + summary("POST round trip", roundTrips));
  console.log("  " + summary("POST to each socket's frame", delivery));
}

const cluster = await startCluster();
try {
  const login = await json(`${cluster.url}/api/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const posters: string[] = [];
  for (let i = 0; i < POSTERS; i++) posters.push(await member(cluster.url, login.access_token, `poster${i}`));
  await run("through nginx, two instances", cluster.url, cluster.url, login.access_token, posters);
  await run("one instance directly (same cluster, no nginx)", cluster.instances[0]!, cluster.instances[0]!, login.access_token, posters);
} finally {
  await cluster.stop();
}
