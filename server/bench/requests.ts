// Per-request latency on the store the environment names (KELVRA_DATABASE_URL: PostgreSQL; unset:
// SQLite): a channel with HISTORY messages posted through the API, then ROUNDS requests of each kind
// one at a time (the first 20 not counted), then POSTERS members posting at once for throughput.
import { ADMIN_PASSWORD, json, startServer, summary, tempDataDir } from "./stack.ts";

const HISTORY = Number(process.env.HISTORY ?? 2000);
const ROUNDS = Number(process.env.ROUNDS ?? 300);
const POSTERS = Number(process.env.POSTERS ?? 8);
const WARMUP = 20;

const engine = process.env.KELVRA_DATABASE_URL ? "PostgreSQL" : "SQLite";
const stack = await startServer(tempDataDir());
try {
  const login = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  const auth = { Authorization: `Bearer ${login.access_token}` };
  const channel = await json(`${stack.url}/api/channels`, { method: "POST", headers: auth, body: JSON.stringify({ name: "bench" }) });
  const messages = `${stack.url}/api/channels/${channel.id}/messages`;
  const post = (i: number, headers = auth): Promise<{ id: number }> =>
    json(messages, { method: "POST", headers, body: JSON.stringify({ body: `сообщение номер ${i}: демонстрация экрана сегодня вечером` }) });
  let last = 0;
  for (let i = 0; i < HISTORY; i++) last = (await post(i)).id;

  const time = async (label: string, request: (i: number) => Promise<unknown>): Promise<string> => {
    const out: number[] = [];
    for (let i = 0; i < ROUNDS + WARMUP; i++) {
      const t = performance.now();
      await request(i);
      if (i >= WARMUP) out.push(performance.now() - t);
    }
    return summary(label, out);
  };
  const lines = [
    await time("POST a message", (i) => post(HISTORY + i)),
    await time("GET messages?limit=50", () => json(`${messages}?limit=50`, { headers: auth })),
    await time("GET /channels (unread counts)", () => json(`${stack.url}/api/channels`, { headers: auth })),
    await time("POST read marker", (i) => json(`${stack.url}/api/channels/${channel.id}/read`, { method: "POST", headers: auth, body: JSON.stringify({ message_id: last - (i % 2) }) })),
    await time("GET /me (token, session, account)", () => json(`${stack.url}/api/me`, { headers: auth })),
    await time("GET search (a word form)", () => json(`${stack.url}/api/search?q=${encodeURIComponent("демонстрации")}`, { headers: auth })),
  ];

  // Several members posting at once into one channel: each post takes the channel's next number.
  const tokens = [];
  for (let p = 0; p < POSTERS; p++) {
    const invite = await json(`${stack.url}/api/admin/invites`, { method: "POST", headers: auth, body: JSON.stringify({ ttl_hours: 1, note: "" }) });
    const member = await json(`${stack.url}/api/auth/register`, {
      method: "POST",
      body: JSON.stringify({ invite_code: invite.code, username: `poster${p}`, password: "poster-password" }),
    });
    tokens.push({ Authorization: `Bearer ${member.access_token}` });
  }
  const each = Math.ceil(ROUNDS / 2);
  const concurrent: number[] = [];
  const t0 = performance.now();
  await Promise.all(
    tokens.map(async (headers, p) => {
      for (let i = 0; i < each; i++) {
        const t = performance.now();
        await post(p * each + i, headers);
        concurrent.push(performance.now() - t);
      }
    }),
  );
  const seconds = (performance.now() - t0) / 1000;

  console.log(`requests on ${engine}: a channel of ${HISTORY}+ messages, ${ROUNDS} requests each, one at a time over HTTP (keep-alive, loopback)`);
  for (const l of lines) console.log(l);
  console.log(summary(`POST, ${POSTERS} members at once`, concurrent) + `  ${(concurrent.length / seconds).toFixed(0)}/s`);
} finally {
  await stack.stop();
}
