// Several instances of the server on one store and one Redis (KELVRA_REDIS_URL): events, presence,
// voice state, kicks and rate limits cross from one instance to the other; an instance killed with
// SIGKILL has its members go offline on the others within the bound. Runs its own instances on a
// data folder of its own (SQLite in WAL mode shared by the processes) and the suite's Redis.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { Redis } from "ioredis";
import { ADMIN_PASSWORD as BENCH_ADMIN, startRedis, startServer, tempDataDir, type Stack } from "../bench/stack.ts";
import { OFFLINE_BOUND_MS } from "../src/cluster/relay.ts";
import { ADMIN_PASSWORD, Live, call, expectStatus, login, postFrom, uniqueName, until, type Session } from "./helpers.ts";

const KEY = "APIcluster";
const adminPassword = ADMIN_PASSWORD || BENCH_ADMIN;
const SECRET = crypto.randomBytes(24).toString("hex");

describe("several instances on one store", () => {
  let redis: { url: string; stop(): Promise<void> } | null = null;
  let redisUrl = process.env.KELVRA_TEST_REDIS_URL ?? "";
  const dataDir = tempDataDir();
  const instances: Stack[] = [];
  let A = "";
  let B = "";
  let adminA: Session;

  // LiveKit is not needed here: its address is a closed port, and the webhook is signed by hand.
  const start = async () => {
    const s = await startServer(dataDir, {
      KELVRA_REDIS_URL: redisUrl,
      LIVEKIT_URL: "ws://127.0.0.1:9",
      LIVEKIT_API_KEY: KEY,
      LIVEKIT_API_SECRET: SECRET,
      // on PostgreSQL the suite's database, whose administrator already exists
      KELVRA_ADMIN_PASSWORD: adminPassword,
    });
    instances.push(s);
    return s;
  };

  before(async () => {
    if (!redisUrl) {
      redis = await startRedis();
      redisUrl = redis.url;
    }
    A = (await start()).url; // the first start creates the administrator; the second finds it
    B = (await start()).url;
    adminA = await login("admin", adminPassword, A);
  });

  after(async () => {
    await Promise.all(instances.map((s) => s.stop()));
    await redis?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  async function member(base: string): Promise<Session> {
    const invite = expectStatus(await call("POST", "/api/admin/invites", { token: adminA.token, body: { ttl_hours: 1, note: "" }, base: A }), 200).json;
    const username = uniqueName("c");
    const password = "пароль-" + username;
    const r = expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username, password }, base }), 200);
    return { token: r.json.access_token, refresh: r.json.refresh_token, user: r.json.user, password };
  }

  test("messages posted on both instances at once reach the sockets on both in the channel's order; edits and reactions follow", async () => {
    const a = await member(A);
    const b = await member(B);
    const onA = await Live.ready(a.token, A);
    const onB = await Live.ready(b.token, B);
    const ch = expectStatus(await call("POST", "/api/channels", { token: a.token, body: { name: uniqueName("ch") }, base: A }), 200).json;
    await onB.next((f) => f.t === "channel_created" && f.channel.id === ch.id);

    const N = 40;
    const posts = await Promise.all(
      Array.from({ length: N }, (_, i) =>
        call("POST", `/api/channels/${ch.id}/messages`, { token: i % 2 ? b.token : a.token, body: { body: `n${i}` }, base: i % 2 ? B : A }),
      ),
    );
    const ids = posts.map((r) => expectStatus(r, 200).json.id as number).sort((x, y) => x - y);
    for (const live of [onA, onB]) {
      await live.next((f) => f.t === "message" && f.message.id === ids.at(-1), 10_000);
      await until("every message", () => (live.frames.filter((f) => f.t === "message" && f.message.channel_id === ch.id).length >= N ? true : undefined), 3000);
      const got = live.frames.filter((f) => f.t === "message" && f.message.channel_id === ch.id).map((f) => f.message.id as number);
      assert.deepEqual(got, ids, "every message once, in the order of the channel");
    }

    const last = ids.at(-1)!;
    expectStatus(await call("PATCH", `/api/channels/${ch.id}/messages/${last}`, { token: posts.find((r) => r.json.id === last)!.json.user_id === a.user.id ? a.token : b.token, body: { body: "правка" }, base: B }), 200);
    await onA.next((f) => f.t === "message_edited" && f.message.id === last && f.message.body === "правка");
    expectStatus(await call("PUT", `/api/channels/${ch.id}/messages/${ids[0]}/reactions/${encodeURIComponent("👍")}`, { token: a.token, base: A }), 204);
    await onB.next((f) => f.t === "reaction" && f.message_id === ids[0] && f.user_id === a.user.id && f.on === true);
    onA.close();
    onB.close();
  });

  test("presence crosses: online on one instance shows on the other, in ready, the user list and live", async () => {
    const watcher = await member(B);
    const w = await Live.ready(watcher.token, B);
    const m = await member(A);
    const live = await Live.ready(m.token, A);
    await w.next((f) => f.t === "presence" && f.user_id === m.user.id && f.online === true);
    const late = await Live.ready(watcher.token, B);
    assert.ok(late.frames.find((f) => f.t === "ready")!.online.includes(m.user.id));
    assert.ok(expectStatus(await call("GET", "/api/users", { token: watcher.token, base: B }), 200).json.online.includes(m.user.id));
    live.close();
    await w.next((f) => f.t === "presence" && f.user_id === m.user.id && f.online === false);
    assert.ok(!expectStatus(await call("GET", "/api/users", { token: watcher.token, base: B }), 200).json.online.includes(m.user.id));
    w.close();
    late.close();
  });

  test("an administrator's kick on one instance closes the member's connections on the other", async () => {
    const victim = await member(A);
    const live = await Live.ready(victim.token, B);
    expectStatus(await call("PATCH", `/api/admin/users/${victim.user.id}`, { token: adminA.token, body: { disabled: true }, base: A }), 200);
    await live.next((f) => f.t === "kicked");
    await live.waitClosed();
  });

  test("signing out on one instance closes that session's connection on the other", async () => {
    const m = await member(A);
    const live = await Live.ready(m.token, B);
    expectStatus(await call("POST", "/api/auth/logout", { body: { refresh_token: m.refresh }, base: A }), 204);
    assert.equal((await live.waitClosed()).code, 4001);
  });

  test("a voice webhook on one instance updates GET /voice and the sockets on the other", async () => {
    const m = await member(A);
    const w = await Live.ready(m.token, B);
    const ch = expectStatus(await call("POST", "/api/channels", { token: m.token, body: { name: uniqueName("v") }, base: A }), 200).json;
    const joined = JSON.stringify({ event: "participant_joined", id: "EV_" + uniqueName(), createdAt: "1", room: { name: ch.id }, participant: { identity: m.user.id, sid: "PA_" + uniqueName() } });
    expectStatus(await call("POST", "/livekit/webhook", { raw: Buffer.from(joined), contentType: "application/webhook+json", headers: { Authorization: webhookAuth(joined) }, base: A }), 204);
    await w.next((f) => f.t === "voice" && f.channel_id === ch.id && f.user_id === m.user.id && f.joined === true);
    assert.deepEqual(expectStatus(await call("GET", "/api/voice", { token: m.token, base: B }), 200).json[ch.id], [m.user.id]);
    w.close();
  });

  test("a rate limit holds across instances: the burst is shared, not doubled", async () => {
    const a = await member(A);
    const ch = expectStatus(await call("POST", "/api/channels", { token: a.token, body: { name: uniqueName("r") }, base: A }), 200).json;
    const msg = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: a.token, body: { body: "x" }, base: A }), 200).json;
    const statuses: number[] = [];
    // reactions: 10 at once, then 2 a second; 14 quick toggles alternate between the instances
    for (let i = 0; i < 14; i++) {
      const r = await call(i % 4 < 2 ? "PUT" : "DELETE", `/api/channels/${ch.id}/messages/${msg.id}/reactions/${encodeURIComponent("🔥")}`, { token: a.token, base: i % 2 ? B : A });
      statuses.push(r.status);
    }
    assert.ok(statuses.slice(0, 10).every((s) => s === 204), String(statuses));
    assert.ok(statuses.slice(10).some((s) => s === 429), `the 11th and later hit the shared limit: ${statuses}`);
  });

  test("the sign-in throttle holds across instances: failures on both count together", async () => {
    const m = await member(A);
    const wrong = { username: m.user.username, password: "не тот пароль" };
    for (let i = 0; i < 5; i++) expectStatus(await call("POST", "/api/auth/login", { body: wrong, base: i % 2 ? B : A }), 401);
    for (const base of [A, B]) expectStatus(await call("POST", "/api/auth/login", { body: wrong, base }), 429, "rate_limited");
  });

  test("after its subscription to Redis was cut, an instance tells its clients to resynchronise, and events cross again", async () => {
    const m = await member(A);
    const live = await Live.ready(m.token, A);
    const redisClient = new Redis(redisUrl);
    try {
      await redisClient.call("CLIENT", "KILL", "TYPE", "pubsub");
    } finally {
      redisClient.disconnect();
    }
    await live.next((f) => f.t === "resync", 10_000);
    const ch = expectStatus(await call("POST", "/api/channels", { token: m.token, body: { name: uniqueName("s") }, base: B }), 200).json;
    await live.next((f) => f.t === "channel_created" && f.channel.id === ch.id);
    live.close();
  });

  test("an instance killed with SIGKILL: its members go offline on the others within the bound", async () => {
    const doomed = await start();
    const watcher = await member(A);
    const w = await Live.ready(watcher.token, A);
    const m = await member(doomed.url);
    const gone = await Live.ready(m.token, doomed.url);
    gone.ws.on("error", () => undefined); // the connection dies with its server
    await w.next((f) => f.t === "presence" && f.user_id === m.user.id && f.online === true);
    const killedAt = Date.now();
    await doomed.kill();
    await w.next((f) => f.t === "presence" && f.user_id === m.user.id && f.online === false, OFFLINE_BOUND_MS + 3000);
    const took = Date.now() - killedAt;
    assert.ok(took <= OFFLINE_BOUND_MS + 1000, `offline after ${took} ms`);
    // the other instance keeps its own watch: it lets go within the same bound
    await until("offline on the other instance", async () => {
      const online: string[] = expectStatus(await call("GET", "/api/users", { token: watcher.token, base: B }), 200).json.online;
      return online.includes(m.user.id) ? undefined : true;
    }, OFFLINE_BOUND_MS + 1000 - (Date.now() - killedAt));
    w.close();
  });

  test("behind a trusted proxy the sign-in throttle keys on the forwarded address; a forged header sent directly is ignored", async () => {
    // A third instance that trusts 127.0.0.1 only; requests "from elsewhere" come from 127.0.0.2.
    const proxied = await startServer(dataDir, { KELVRA_REDIS_URL: redisUrl, LIVEKIT_URL: "ws://127.0.0.1:9", LIVEKIT_API_KEY: KEY, LIVEKIT_API_SECRET: SECRET, KELVRA_ADMIN_PASSWORD: adminPassword, KELVRA_TRUSTED_PROXIES: "127.0.0.1,10.0.0.0/8" });
    instances.push(proxied);
    const m = await member(A);
    const wrong = { username: m.user.username, password: "не тот пароль" };
    const viaProxy = (member: string, chain = "") => postFrom("127.0.0.1", "/api/auth/login", wrong, undefined, proxied.url, { "X-Forwarded-For": chain + member });
    // five free failures per (account, address), then a back-off: the forwarded address is the one counted
    for (let i = 0; i < 5; i++) assert.equal((await viaProxy("203.0.113.7", "198.51.100.1, ")).status, 401);
    assert.equal((await viaProxy("203.0.113.7")).status, 429, "the same member behind the proxy is held back");
    assert.equal((await viaProxy("203.0.113.8")).status, 401, "another member behind the same proxy is not");
    // a proxy in the chain is passed over: the member is the right-most address that is not a proxy
    assert.equal((await postFrom("127.0.0.1", "/api/auth/login", wrong, undefined, proxied.url, { "X-Forwarded-For": "203.0.113.7, 10.0.0.5" })).status, 429);
    // straight from 127.0.0.2, the header names the throttled member but is not believed
    const direct = () => postFrom("127.0.0.2", "/api/auth/login", wrong, undefined, proxied.url, { "X-Forwarded-For": `198.51.100.${crypto.randomInt(1, 254)}` });
    for (let i = 0; i < 5; i++) assert.equal((await direct()).status, 401);
    assert.equal((await direct()).status, 429, "a new forged address each time does not escape the throttle");
  });
});

function webhookAuth(body: string): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  const head = `${enc({ alg: "HS256", typ: "JWT" })}.${enc({ iss: KEY, nbf: now - 10, exp: now + 300, sha256: crypto.createHash("sha256").update(body).digest("base64") })}`;
  return `${head}.${crypto.createHmac("sha256", SECRET).update(head).digest("base64url")}`;
}
