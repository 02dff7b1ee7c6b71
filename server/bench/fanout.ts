// Fan-out: one message to N connected WebSocket clients; time from just before the POST to the
// "message" frame arriving at each client. Prints p50 / p99 over every (message, client) pair.
import { WebSocket } from "ws";
import { ADMIN_PASSWORD, json, startServer, summary, tempDataDir } from "./stack.ts";

const CLIENTS = Number(process.env.CLIENTS ?? 1000);
const MESSAGES = Number(process.env.MESSAGES ?? 50);
const WARMUP = 5; // first messages warm the JIT and are not counted

const stack = await startServer(tempDataDir());
try {
  const login = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const auth = { Authorization: `Bearer ${login.access_token}` };
  const channel = await json(`${stack.url}/api/channels`, { method: "POST", headers: auth, body: JSON.stringify({ name: "bench" }) });

  const sentAt = new Map<number, number>();
  const firstAt = new Map<number, number>();
  const pending = new Map<number, number>();
  const latencies: number[] = [];
  const answered: number[] = []; // the POST's reply follows the broadcast to every socket
  const spread: number[] = []; // first to last client receiving one message
  let waiter: (() => void) | null = null;

  const sockets: WebSocket[] = [];
  await Promise.all(
    Array.from({ length: CLIENTS }, () => new Promise<void>((resolve, reject) => {
      const ws = new WebSocket(stack.url.replace(/^http/, "ws") + "/ws");
      sockets.push(ws);
      ws.on("open", () => ws.send(JSON.stringify({ t: "auth", token: login.access_token })));
      ws.on("error", reject);
      ws.on("message", (data) => {
        const t = performance.now();
        const f = JSON.parse(data.toString());
        if (f.t === "ready") resolve();
        if (f.t !== "message") return;
        const seq = Number(f.message.body);
        const start = sentAt.get(seq);
        if (start === undefined) return;
        if (seq >= WARMUP) latencies.push(t - start);
        if (seq >= WARMUP && pending.get(seq) === CLIENTS) firstAt.set(seq, t);
        if (seq >= WARMUP && pending.get(seq) === 1) spread.push(t - firstAt.get(seq)!);
        const left = pending.get(seq)! - 1;
        pending.set(seq, left);
        if (left === 0) waiter?.();
      });
    })),
  );

  for (let i = 0; i < MESSAGES + WARMUP; i++) {
    const done = new Promise<void>((r) => (waiter = r));
    pending.set(i, CLIENTS);
    sentAt.set(i, performance.now());
    await json(`${stack.url}/api/channels/${channel.id}/messages`, { method: "POST", headers: auth, body: JSON.stringify({ body: String(i) }) });
    if (i >= WARMUP) answered.push(performance.now() - sentAt.get(i)!);
    await done;
  }
  console.log(`fan-out: ${MESSAGES} messages to ${CLIENTS} WebSocket clients (all on one user's token, loopback)`);
  console.log(summary("send → receipt, every client", latencies));
  console.log(summary("send → POST answered (after the broadcast)", answered));
  console.log(summary("first → last client, per message", spread));
  for (const ws of sockets) ws.terminate();
} finally {
  await stack.stop();
}
