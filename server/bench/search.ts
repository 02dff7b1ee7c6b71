// Search over 100 000 messages (Russian and English sentences from a small vocabulary, filled through
// the message store so the index is built as in use), then queries over HTTP: a common word (in about
// a third of the messages), a rare one, two words together, a word form and a prefix.
import { openStore } from "../src/db.ts";
import { Messages } from "../src/store/messages.ts";
import { ADMIN_PASSWORD, json, percentile, startServer, tempDataDir } from "./stack.ts";

const MESSAGES = Number(process.env.MESSAGES ?? 100_000);
const ROUNDS = Number(process.env.ROUNDS ?? 200);

const WORDS = [
  "демонстрация", "экрана", "сегодня", "вечером", "звонок", "канал", "голос", "камера", "рисунок", "окно",
  "share", "screen", "tonight", "meeting", "voice", "picture", "window", "drawing", "update", "server",
  "привет", "спасибо", "завтра", "работа", "проект", "release", "build", "review", "branch", "deploy",
];
// A deterministic generator, so every run searches the same text.
let seed = 12345;
const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n);
const sentence = (i: number) => {
  const words = Array.from({ length: 6 + rand(10) }, () => WORDS[rand(WORDS.length)]);
  if (i % 3 === 0) words.push("демонстрации");
  if (i % 5000 === 0) words.push("редкостное");
  return words.join(" ");
};

const dataDir = tempDataDir();
let stack = await startServer(dataDir);
const admin = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
const channel = await json(`${stack.url}/api/channels`, { method: "POST", headers: { Authorization: `Bearer ${admin.access_token}` }, body: JSON.stringify({ name: "поиск" }) });
await stack.stop();

const fillStart = performance.now();
const db = await openStore(dataDir, process.env.KELVRA_DATABASE_URL || null, () => undefined);
const messages = new Messages(db);
await db.transaction(async () => {
  for (let i = 0; i < MESSAGES; i++) await messages.insert(channel.id, admin.user.id, "admin", sentence(i), "text");
});
// PostgreSQL plans by its statistics, which its autovacuum gathers a while after a load like this one.
if (db.engine === "postgres") await db.run("ANALYZE messages");
await db.close();
console.log(`filled and indexed ${MESSAGES} messages in ${((performance.now() - fillStart) / 1000).toFixed(1)} s`);

stack = await startServer(dataDir);
try {
  const login = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const auth = { Authorization: `Bearer ${login.access_token}` };
  const queries: Array<[string, string]> = [
    ["a common word form (a third of the messages)", "демонстрация"],
    ["a rare word (20 messages)", "редкостное"],
    ["two words together", "screen демонстрации"],
    ["an English word form", "sharing"],
    ["a prefix", "проек"],
  ];
  console.log(`search on ${process.env.KELVRA_DATABASE_URL ? "PostgreSQL" : "SQLite"}: ${MESSAGES} messages, ${ROUNDS} requests per query over HTTP (keep-alive, loopback), first 20 not counted`);
  for (const [label, q] of queries) {
    const samples: number[] = [];
    let found = 0;
    for (let i = 0; i < ROUNDS + 20; i++) {
      const t = performance.now();
      const body = await json(`${stack.url}/api/search?q=${encodeURIComponent(q)}`, { headers: auth });
      const dt = performance.now() - t;
      found = body.results.length;
      if (i >= 20) samples.push(dt);
    }
    samples.sort((a, b) => a - b);
    const f = (x: number) => x.toFixed(2).padStart(7);
    console.log(`${label.padEnd(46)} "${q}" ${String(found).padStart(2)} results  p50 ${f(percentile(samples, 50))} ms  p95 ${f(percentile(samples, 95))} ms  max ${f(samples.at(-1)!)} ms`);
  }
} finally {
  await stack.stop();
}
