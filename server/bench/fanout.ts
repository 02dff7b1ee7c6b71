// Fan-out: one message to N connected WebSocket clients; time from just before the POST to the
// "message" frame arriving at each client. Prints p50 / p99 over every (message, client) pair.
// Then, in the same run, the same with the clients split over two instances that share the store
// and a Redis (KELVRA_REDIS_URL), every message posted on the first: CLIENTS on each instance.
import fs from "node:fs";
import { WebSocket } from "ws";
import { ADMIN_PASSWORD, json, startRedis, startServer, summary, tempDataDir, type Stack } from "./stack.ts";

const CLIENTS = Number(process.env.CLIENTS ?? 1000);
const MESSAGES = Number(process.env.MESSAGES ?? 50);
const WARMUP = 5; // first messages warm the JIT and are not counted

async function fanout(label: string, urls: string[]): Promise<void> {
  const post = urls[0]!;
  const login = await json(`${post}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const auth = { Authorization: `Bearer ${login.access_token}` };
  const channel = await json(`${post}/api/channels`, { method: "POST", headers: auth, body: JSON.stringify({ name: `bench${urls.length}` }) });
  const total = CLIENTS * urls.length;

  const sentAt = new Map<number, number>();
  const firstAt = new Map<number, number>();
  const pending = new Map<number, number>();
  const latencies: number[] = [];
  const answered: number[] = [];
  const spread: number[] = []; // first to last client receiving one message
  let waiter: (() => void) | null = null;

  const sockets: WebSocket[] = [];
  await Promise.all(
    Array.from({ length: total }, (_, i) => new Promise<void>((resolve, reject) => {
      const ws = new WebSocket(urls[i % urls.length]!.replace(/^http/, "ws") + "/ws");
      sockets.push(ws);
      ws.on("open", () => ws.send(JSON.stringify({ t: "auth", token: login.access_token })));
      ws.on("error", reject);
      ws.on("message", (data) => {
        const t = performance.now();
        const f = JSON.parse(data.toString());
        if (f.t === "ready") resolve();
        if (f.t !== "message" || f.message.channel_id !== channel.id) return;
        const seq = Number(f.message.body);
        const start = sentAt.get(seq);
        if (start === undefined) return;
        if (seq >= WARMUP) latencies.push(t - start);
        if (seq >= WARMUP && pending.get(seq) === total) firstAt.set(seq, t);
        if (seq >= WARMUP && pending.get(seq) === 1) spread.push(t - firstAt.get(seq)!);
        const left = pending.get(seq)! - 1;
        pending.set(seq, left);
        if (left === 0) waiter?.();
      });
    })),
  );

  for (let i = 0; i < MESSAGES + WARMUP; i++) {
    const done = new Promise<void>((r) => (waiter = r));
    pending.set(i, total);
    sentAt.set(i, performance.now());
    await json(`${post}/api/channels/${channel.id}/messages`, { method: "POST", headers: auth, body: JSON.stringify({ body: String(i) }) });
    if (i >= WARMUP) answered.push(performance.now() - sentAt.get(i)!);
    await done;
  }
  console.log(`fan-out, ${label}: ${MESSAGES} messages to ${total} WebSocket clients (all on one user's token, loopback)`);
  console.log(summary("send → receipt, every client", latencies));
  console.log(summary("send → POST answered", answered));
  console.log(summary("first → last client, per message", spread));
  for (const ws of sockets) ws.terminate();
}

const single = await startServer(tempDataDir());
try {
  await fanout("one instance", [single.url]);
} finally {
  await single.stop();
}

const redis = await startRedis();
const shared = tempDataDir();
const instances: Stack[] = [];
try {
  instances.push(await startServer(shared, { KELVRA_REDIS_URL: redis.url }));
  instances.push(await startServer(shared, { KELVRA_REDIS_URL: redis.url }));
  await fanout(`two instances over Redis, ${CLIENTS} on each`, instances.map((s) => s.url));
} finally {
  await Promise.all(instances.map((s) => s.stop()));
  await redis.stop();
  fs.rmSync(shared, { recursive: true, force: true });
}
