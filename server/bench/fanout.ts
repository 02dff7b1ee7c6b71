// Fan-out: one message to N connected WebSocket clients; time from just before the POST to the
// "message" frame arriving at each client. Prints p50 / p99 over every (message, client) pair.
// Then, in the same run, the same with the clients split over two instances that share the store
// and a Redis (KELVRA_REDIS_URL), every message posted on the first: CLIENTS on each instance.
// The clients of each instance live in a worker thread of their own, so that one receiving thread
// does not become what is measured; times are on the shared clock (timeOrigin + now).
import fs from "node:fs";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { WebSocket } from "ws";
import { ADMIN_PASSWORD, json, startRedis, startServer, summary, tempDataDir, type Stack } from "./stack.ts";

const CLIENTS = Number(process.env.CLIENTS ?? 1000);
const MESSAGES = Number(process.env.MESSAGES ?? 50);
const WARMUP = 5; // first messages warm the JIT and are not counted
const clock = () => performance.timeOrigin + performance.now();

interface Job {
  url: string;
  token: string;
  channel: string;
  clients: number;
}

/** A worker: CLIENTS sockets to one instance; per message, every socket's receipt time. */
function clientThread(job: Job): void {
  const times = new Map<number, number[]>();
  let open = 0;
  for (let i = 0; i < job.clients; i++) {
    const ws = new WebSocket(job.url.replace(/^http/, "ws") + "/ws");
    ws.on("open", () => ws.send(JSON.stringify({ t: "auth", token: job.token })));
    ws.on("error", (e) => {
      throw e;
    });
    ws.on("message", (data) => {
      const t = clock();
      const f = JSON.parse(data.toString());
      if (f.t === "ready" && ++open === job.clients) parentPort!.postMessage({ ready: true });
      if (f.t !== "message" || f.message.channel_id !== job.channel) return;
      const seq = Number(f.message.body);
      let list = times.get(seq);
      if (!list) times.set(seq, (list = []));
      list.push(t);
      if (list.length === job.clients) {
        parentPort!.postMessage({ seq, times: list });
        times.delete(seq);
      }
    });
  }
  parentPort!.on("message", (m) => {
    if (m === "stop") process.exit(0);
  });
}

// A worker thread does not get the TypeScript loader from the command line: it registers it first.
const workerEntry = `import("tsx/esm/api").then((m) => { m.register(); return import(${JSON.stringify(import.meta.url)}); });`;

async function fanout(label: string, urls: string[]): Promise<void> {
  const post = urls[0]!;
  const login = await json(`${post}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const auth = { Authorization: `Bearer ${login.access_token}` };
  const channel = await json(`${post}/api/channels`, { method: "POST", headers: auth, body: JSON.stringify({ name: `bench${urls.length}` }) });

  const sentAt = new Map<number, number>();
  const latencies: number[] = [];
  const answered: number[] = [];
  const spread: number[] = []; // first to last client receiving one message
  const reports = new Map<number, number[][]>();
  let waiter: (() => void) | null = null;

  const workers = urls.map((url) => new Worker(workerEntry, { eval: true, workerData: { url, token: login.access_token, channel: channel.id, clients: CLIENTS } satisfies Job }));
  await Promise.all(workers.map((w) => new Promise<void>((resolve, reject) => {
    w.once("error", reject);
    w.on("message", (m: { ready?: boolean; seq?: number; times?: number[] }) => {
      if (m.ready) return resolve();
      const list = reports.get(m.seq!) ?? [];
      list.push(m.times!);
      reports.set(m.seq!, list);
      if (list.length === workers.length) waiter?.();
    });
  })));

  for (let i = 0; i < MESSAGES + WARMUP; i++) {
    const done = new Promise<void>((r) => (waiter = r));
    sentAt.set(i, clock());
    await json(`${post}/api/channels/${channel.id}/messages`, { method: "POST", headers: auth, body: JSON.stringify({ body: String(i) }) });
    if (i >= WARMUP) answered.push(clock() - sentAt.get(i)!);
    await done;
    if (i < WARMUP) continue;
    const all = reports.get(i)!.flat();
    for (const t of all) latencies.push(t - sentAt.get(i)!);
    spread.push(Math.max(...all) - Math.min(...all));
  }
  console.log(`fan-out, ${label}: ${MESSAGES} messages to ${CLIENTS * urls.length} WebSocket clients (all on one user's token, loopback, one client thread per instance)`);
  console.log(summary("send → receipt, every client", latencies));
  console.log(summary("send → POST answered", answered));
  console.log(summary("first → last client, per message", spread));
  await Promise.all(workers.map((w) => w.terminate()));
}

if (!isMainThread) {
  clientThread(workerData as Job);
} else {
  // SERVER_CPUS="2-3,4-5" pins the first instance to cores 2-3 (alone and in the pair) and the
  // second to 4-5: each instance has the same cores to itself in both runs.
  const pins = (process.env.SERVER_CPUS ?? "").split(",").filter(Boolean);
  const pin = (i: number): Record<string, string> => (pins[i] ? { KELVRA_BENCH_CPUS: pins[i]! } : {});

  const single = await startServer(tempDataDir(), pin(0));
  try {
    await fanout("one instance", [single.url]);
  } finally {
    await single.stop();
  }

  const redis = await startRedis();
  const shared = tempDataDir();
  const instances: Stack[] = [];
  try {
    instances.push(await startServer(shared, { KELVRA_REDIS_URL: redis.url, ...pin(0) }));
    instances.push(await startServer(shared, { KELVRA_REDIS_URL: redis.url, ...pin(1) }));
    await fanout(`two instances over Redis, ${CLIENTS} on each`, instances.map((s) => s.url));
  } finally {
    await Promise.all(instances.map((s) => s.stop()));
    await redis.stop();
    fs.rmSync(shared, { recursive: true, force: true });
  }
}
