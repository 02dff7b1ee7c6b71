// History: a channel of 100 000 messages (filled straight into the SQLite file, with reactions on
// every tenth message and an image attachment on every hundredth), then the latest page, a `before`
// page from the middle, and GET /channels (which counts unread messages) over HTTP.
import crypto from "node:crypto";
import { openSqlite } from "../src/db.ts";
import { ADMIN_PASSWORD, json, startServer, summary, tempDataDir } from "./stack.ts";

const MESSAGES = Number(process.env.MESSAGES ?? 100_000);
const ROUNDS = Number(process.env.ROUNDS ?? 300);

const dataDir = tempDataDir();
let stack = await startServer(dataDir); // creates the schema and the administrator
const login0 = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
const channel = await json(`${stack.url}/api/channels`, {
  method: "POST",
  headers: { Authorization: `Bearer ${login0.access_token}` },
  body: JSON.stringify({ name: "history" }),
});
await stack.stop();

const fillStart = performance.now();
const db = openSqlite(dataDir);
const adminId = login0.user.id as string;
db.transaction(() => {
  const msg = db.prepare("INSERT INTO messages (channel_id, user_id, username, body, kind, created_at, seq) VALUES (?, ?, 'admin', ?, ?, ?, ?)");
  const react = db.prepare("INSERT INTO reactions (message_id, emoji, user_id) VALUES (?, ?, ?)");
  const att = db.prepare(
    "INSERT INTO attachments (id, message_id, uploader_id, kind, mime, size, width, height, path, created_at) VALUES (?, ?, ?, 'image', 'image/png', 1000, 640, 480, 'x', ?)",
  );
  const t0 = Date.now() - MESSAGES * 1000;
  for (let i = 0; i < MESSAGES; i++) {
    const image = i % 100 === 0;
    const id = Number(msg.run(channel.id, adminId, `сообщение номер ${i} `.repeat(3), image ? "image" : "text", new Date(t0 + i * 1000).toISOString(), i + 1).lastInsertRowid);
    if (i % 10 === 0) react.run(id, "👍", adminId);
    if (image) att.run(crypto.randomUUID(), id, adminId, new Date().toISOString());
  }
})();
db.close();
console.log(`filled ${MESSAGES} messages in ${((performance.now() - fillStart) / 1000).toFixed(1)} s`);

stack = await startServer(dataDir);
try {
  // A second member who has read nothing, so GET /channels counts every message as unread.
  const invite = await json(`${stack.url}/api/admin/invites`, {
    method: "POST",
    headers: { Authorization: `Bearer ${(await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) })).access_token}` },
    body: JSON.stringify({ ttl_hours: 1, note: "" }),
  });
  const reader = await json(`${stack.url}/api/auth/register`, { method: "POST", body: JSON.stringify({ invite_code: invite.code, username: "reader", password: "reader-password" }) });
  const db2 = openSqlite(dataDir);
  db2.prepare("UPDATE users SET read_baseline = 0 WHERE username = 'reader'").run();
  db2.close();
  const auth = { Authorization: `Bearer ${reader.access_token}` };

  const time = async (url: string, check: (body: any) => void): Promise<number[]> => {
    const out: number[] = [];
    for (let i = 0; i < ROUNDS + 20; i++) {
      const t = performance.now();
      const body = await json(url, { headers: auth });
      const dt = performance.now() - t;
      check(body);
      if (i >= 20) out.push(dt); // the first rounds warm the caches
    }
    return out;
  };
  const latest = await time(`${stack.url}/api/channels/${channel.id}/messages?limit=50`, (b) => {
    if (b.length !== 50) throw new Error("expected 50");
  });
  const page = await json(`${stack.url}/api/channels/${channel.id}/messages?limit=50`, { headers: auth });
  const middle = page[0].id - Math.floor(MESSAGES / 2);
  const before = await time(`${stack.url}/api/channels/${channel.id}/messages?limit=50&before=${middle}`, (b) => {
    if (b.length !== 50 || b[49].id !== middle - 1) throw new Error("unexpected page");
  });
  const channels = await time(`${stack.url}/api/channels`, (b) => {
    if (b[0].unread !== MESSAGES) throw new Error(`unread ${b[0].unread}`);
  });
  console.log(`history: channel of ${MESSAGES} messages, ${ROUNDS} requests each over HTTP (keep-alive, loopback)`);
  console.log(summary("GET messages?limit=50 (latest)", latest));
  console.log(summary("GET messages?limit=50&before=<middle>", before));
  console.log(summary(`GET /channels (unread = ${MESSAGES})`, channels));
} finally {
  await stack.stop();
}
