// The two candidate buses between server instances, on this machine: Redis pub/sub (Debian's
// redis-server, ioredis) and PostgreSQL LISTEN/NOTIFY (Debian's postgresql-15, pg). For each:
// latency of one event from publish to a subscriber (one at a time), then a burst from two
// publishers at once: its rate and whether each publisher's order survives at the subscriber.
// PostgreSQL is the one BENCH_PG_URL names (bash scripts/bench.sh bus starts a throw-away cluster).
import { Redis } from "ioredis";
import pg from "pg";
import { startRedis, summary } from "./stack.ts";

const SINGLES = Number(process.env.SINGLES ?? 2000);
const BURST = Number(process.env.BURST ?? 10000); // per publisher
const PAYLOAD = "x".repeat(300); // about the size of a message event

interface Candidate {
  name: string;
  publishers: Array<(text: string) => Promise<unknown>>;
  onMessage(handler: (text: string) => void): void;
  close(): Promise<void>;
}

async function redisCandidate(url: string): Promise<Candidate> {
  const sub = new Redis(url);
  const pubs = [new Redis(url), new Redis(url)];
  await sub.subscribe("bench");
  return {
    name: "Redis pub/sub",
    publishers: pubs.map((p) => (text: string) => p.publish("bench", text)),
    onMessage: (h) => sub.on("message", (_c: string, t: string) => h(t)),
    close: async () => void (await Promise.all([sub, ...pubs].map((c) => c.quit()))),
  };
}

async function pgCandidate(url: string): Promise<Candidate> {
  const sub = new pg.Client({ connectionString: url });
  const pubs = [new pg.Client({ connectionString: url }), new pg.Client({ connectionString: url })];
  await Promise.all([sub, ...pubs].map((c) => c.connect()));
  await sub.query("LISTEN bench");
  return {
    name: "PostgreSQL LISTEN/NOTIFY",
    // the driver runs one query at a time per connection: each publisher queues its own
    publishers: pubs.map((p) => {
      let queue: Promise<unknown> = Promise.resolve();
      return (text: string) => (queue = queue.then(() => p.query("SELECT pg_notify('bench', $1)", [text])));
    }),
    onMessage: (h) => sub.on("notification", (n) => h(n.payload ?? "")),
    close: async () => void (await Promise.all([sub, ...pubs].map((c) => c.end()))),
  };
}

async function measure(c: Candidate): Promise<void> {
  let waiter: ((text: string) => void) | null = null;
  const burst: string[] = [];
  c.onMessage((t) => (waiter ? waiter(t) : burst.push(t)));
  const lat: number[] = [];
  for (let i = 0; i < SINGLES; i++) {
    const got = new Promise<void>((r) => (waiter = () => r()));
    const t0 = performance.now();
    await c.publishers[0]!(`${i}|${PAYLOAD}`);
    await got;
    lat.push(performance.now() - t0);
  }
  waiter = null;
  const t0 = performance.now();
  await Promise.all(c.publishers.map((pub, p) => Promise.all(Array.from({ length: BURST }, (_, i) => pub(`${p}:${i}|${PAYLOAD}`)))));
  while (burst.length < 2 * BURST) await new Promise((r) => setTimeout(r, 5));
  const seconds = (performance.now() - t0) / 1000;
  const last = [-1, -1];
  let inversions = 0;
  for (const t of burst) {
    const [p, i] = t.split("|")[0]!.split(":").map(Number) as [number, number];
    if (i < last[p]!) inversions++;
    last[p] = i;
  }
  console.log(`${c.name}`);
  console.log(summary("  publish → subscriber, one at a time", lat.slice(100)));
  console.log(`  burst of ${2 * BURST} from 2 publishers: ${Math.round((2 * BURST) / seconds)} events/s, out of a publisher's order: ${inversions}`);
  await c.close();
}

const pgUrl = process.env.BENCH_PG_URL;
if (!pgUrl) throw new Error("BENCH_PG_URL: a PostgreSQL to measure (bash scripts/bench.sh bus starts one)");
const redis = await startRedis();
try {
  await measure(await redisCandidate(redis.url));
  await measure(await pgCandidate(pgUrl));
} finally {
  await redis.stop();
}
