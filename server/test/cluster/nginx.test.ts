// Two instances of the server behind nginx, two LiveKit nodes (scripts/serve-cluster.sh): members
// whose sockets are on different instances see each other live, races between the instances end in
// the database's constraints, nginx's body limits are the server's, one voice room is reached
// through either node, and the loss of one instance during a burst of posts loses and doubles
// nothing. KELVRA_TEST_URL is nginx; KELVRA_CLUSTER_INSTANCES lists "url=pid" of each instance,
// KELVRA_CLUSTER_LIVEKIT the same of each LiveKit node, KELVRA_CLUSTER_DIR the cluster's folder
// (its keys, its logs).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { afterEach, after, describe, test } from "node:test";
import { Room, dispose } from "@livekit/rtc-node";
import { RoomServiceClient } from "livekit-server-sdk";
import { AVATAR_MAX_BYTES } from "../../src/routes/users.ts";
import { IMAGE_MAX_BYTES } from "../../src/routes/attachments.ts";
import { Live, admin, call, createInvite, expectStatus, newChannel, newUser, png, uniqueName, until, type Reply, type Session } from "../helpers.ts";

/** "url=pid" entries of a list in the environment. */
const parts = (name: string) =>
  (process.env[name] ?? "").split(/\s+/).filter(Boolean).map((entry) => {
    const [url, pid] = entry.split("=");
    return { url: url!, pid: Number(pid) };
  });
const instances = parts("KELVRA_CLUSTER_INSTANCES");
/** The LiveKit nodes, reached directly ("ws://host:port"), in the order of their logs livekit-1.log, livekit-2.log. */
const nodes = parts("KELVRA_CLUSTER_LIVEKIT");
const livekitNodes = nodes.map((n) => n.url);
/** The cluster's LiveKit key pair (the first two words of its secrets file). */
function livekitKeys(): [string, string] {
  const [key, secret] = fs.readFileSync(path.join(process.env.KELVRA_CLUSTER_DIR ?? "", "secrets"), "utf8").trim().split(/\s+/);
  return [key!, secret!];
}
after(() => dispose());

/** Every socket a test opened, closed after it whatever its outcome (an open one keeps the run alive). */
const opened: Live[] = [];
afterEach(() => {
  for (const l of opened.splice(0)) l.close();
});
async function live(token: string): Promise<Live> {
  const l = await Live.ready(token);
  opened.push(l);
  return l;
}

/** Sockets for members, each on a different instance: nginx sends a new socket where the fewest are. */
async function onEachInstance(sessions: Session[]): Promise<Live[]> {
  const lives: Live[] = [];
  for (const s of sessions) lives.push(await live(s.token));
  const upstreams = new Set(lives.map((l) => l.upstream));
  assert.equal(upstreams.size, sessions.length, `sockets landed on ${[...lives.map((l) => l.upstream)].join(", ")}`);
  return lives;
}

const online = (userId: string) => (f: Record<string, any>) =>
  (f.t === "ready" && f.online.includes(userId)) || (f.t === "presence" && f.user_id === userId && f.online === true);

describe("two instances behind nginx", { concurrency: false }, () => {
  test("members on different instances chat, react, edit and see each other's presence live", async () => {
    assert.equal(instances.length, 2, "KELVRA_CLUSTER_INSTANCES names the two instances");
    const a = await newUser("ca");
    const b = await newUser("cb");
    const [la, lb] = await onEachInstance([a, b]);
    await la!.next(online(b.user.id));
    await lb!.next(online(a.user.id));

    const ch = await newChannel(a.token);
    await lb!.next((f) => f.t === "channel_created" && f.channel.id === ch.id);
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: a.token, body: { body: "привет с первого" } }), 200).json;
    assert.deepEqual((await lb!.next((f) => f.t === "message" && f.message.id === m.id)).message, m);

    const emoji = encodeURIComponent("👍");
    expectStatus(await call("PUT", `/api/channels/${ch.id}/messages/${m.id}/reactions/${emoji}`, { token: b.token }), 204);
    await la!.next((f) => f.t === "reaction" && f.message_id === m.id && f.user_id === b.user.id && f.on === true);

    expectStatus(await call("PATCH", `/api/channels/${ch.id}/messages/${m.id}`, { token: a.token, body: { body: "привет, исправлено" } }), 200);
    assert.equal((await lb!.next((f) => f.t === "message_edited" && f.message.id === m.id)).message.body, "привет, исправлено");

    lb!.close();
    await la!.next((f) => f.t === "presence" && f.user_id === b.user.id && f.online === false, 15_000);
  });

  test("an invite raced on both instances is used once; a user name raced on both is taken once", async () => {
    const register = (base: string, invite: string, username: string) =>
      call("POST", "/api/auth/register", { base, body: { invite_code: invite, username, password: "пароль-" + username } });
    const outcome = (replies: Reply[]) => replies.map((r) => (r.status === 200 ? "ok" : `${r.status} ${r.json?.error}`)).sort();
    // A lost invite race counts as a failed guess for the sign-in throttle: a few rounds only.
    for (let round = 0; round < 4; round++) {
      const invite = await createInvite();
      const replies = await Promise.all(instances.map((i) => register(i.url, invite.code, uniqueName("ri"))));
      assert.deepEqual(outcome(replies), ["400 invite_used", "ok"], "one invite, two sign-ups");

      const name = uniqueName("rn");
      const invites = [await createInvite(), await createInvite()];
      const named = await Promise.all(instances.map((i, k) => register(i.url, invites[k]!.code, name)));
      assert.deepEqual(outcome(named), ["409 username_taken", "ok"], "one name, two sign-ups");
    }
  });

  test("nginx lets through what the server takes and refuses, as the server does, what it would refuse", async () => {
    const u = await newUser("lim");
    const ch = await newChannel(u.token);
    const json = (size: number) => {
      const bare = Buffer.byteLength(JSON.stringify({ body: "привет", pad: "" }));
      return Buffer.from(JSON.stringify({ body: "привет", pad: "x".repeat(size - bare) }));
    };
    const cases: Array<[string, string, string, number, Buffer, number]> = [
      ["a picture of the largest size", "POST", `/api/channels/${ch.id}/attachments?kind=image`, IMAGE_MAX_BYTES, png(16, 16, IMAGE_MAX_BYTES), 200],
      ["a picture a byte larger", "POST", `/api/channels/${ch.id}/attachments?kind=image`, IMAGE_MAX_BYTES + 1, png(16, 16, IMAGE_MAX_BYTES + 1), 413],
      ["an avatar of the largest size", "PUT", "/api/me/avatar", AVATAR_MAX_BYTES, png(16, 16, AVATAR_MAX_BYTES), 200],
      ["an avatar a byte larger", "PUT", "/api/me/avatar", AVATAR_MAX_BYTES + 1, png(16, 16, AVATAR_MAX_BYTES + 1), 413],
      ["a JSON body of 64 KiB", "POST", `/api/channels/${ch.id}/messages`, 65536, json(65536), 200],
      ["a JSON body a byte larger", "POST", `/api/channels/${ch.id}/messages`, 65537, json(65537), 413],
    ];
    for (const [what, method, url, size, body, status] of cases) {
      assert.equal(body.length, size, what);
      const contentType = url.endsWith("messages") ? "application/json" : "image/png";
      const r = await call(method, url, { token: u.token, raw: body, contentType });
      assert.equal(r.status, status, `${what}: ${r.bytes.toString("utf8").slice(0, 200)}`);
      if (status === 413) expectStatus(r, 413, "too_large");
    }
  });

  test("one voice room reached through both LiveKit nodes: members meet, every node's room service sees them, the server's calls and webhooks work", async () => {
    assert.equal(livekitNodes.length, 2, "KELVRA_CLUSTER_LIVEKIT names the two nodes");
    const a = await admin();
    const members = [await newUser("va"), await newUser("vb")];
    const watcher = await newUser("vw");
    const ch = await newChannel(members[0]!.token);
    const watch = await live(watcher.token);
    const rooms: Room[] = [];
    try {
      // Each member's signalling on a node of its own; the room lives on one of them.
      for (const [k, m] of members.entries()) {
        const { token } = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: m.token, body: {} }), 200).json;
        const room = new Room();
        rooms.push(room);
        await room.connect(livekitNodes[k]!, token, { autoSubscribe: false, dynacast: false });
      }
      await until("the members to meet", () => (rooms.every((r) => r.remoteParticipants.size === 1) ? true : undefined));
      // The hosting node's webhooks reach an instance through nginx; the others learn it over Redis.
      for (const m of members) await watch.next((f) => f.t === "voice" && f.channel_id === ch.id && f.user_id === m.user.id && f.joined === true, 15_000);

      const [key, secret] = livekitKeys();
      for (const node of livekitNodes) {
        const service = new RoomServiceClient(node.replace(/^ws/, "http"), key, secret);
        const ids = (await service.listParticipants(ch.id)).map((p) => p.identity).sort();
        assert.deepEqual(ids, members.map((m) => m.user.id).sort(), `the room's members as ${node} lists them`);
      }
      // Disabling a member has the server remove them from the room through nginx, whichever node answers.
      for (const m of members) {
        expectStatus(await call("PATCH", `/api/admin/users/${m.user.id}`, { token: a.token, body: { disabled: true } }), 200);
        await watch.next((f) => f.t === "voice" && f.channel_id === ch.id && f.user_id === m.user.id && f.joined === false, 15_000);
      }
    } finally {
      for (const r of rooms) await r.disconnect();
    }
  });

  test("the LiveKit node that hosts a room dies: its member joins again through nginx, on the other node", async () => {
    const u = await newUser("ln");
    const watcher = await newUser("lw");
    const ch = await newChannel(u.token);
    const watch = await live(watcher.token);
    const voiceToken = async () => expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
    const first = new Room();
    const { url, token } = await voiceToken();
    await first.connect(url, token, { autoSubscribe: false, dynacast: false });
    await watch.next((f) => f.t === "voice" && f.channel_id === ch.id && f.user_id === u.user.id && f.joined === true, 15_000);

    // The node that started the room's session says so in its log.
    const dir = process.env.KELVRA_CLUSTER_DIR ?? "";
    const hosting = nodes.filter((_, k) =>
      fs.readFileSync(path.join(dir, `livekit-${k + 1}.log`), "utf8").split("\n").some((l) => l.includes("starting RTC session") && l.includes(ch.id)));
    assert.equal(hosting.length, 1, "one node hosts the room");
    process.kill(hosting[0]!.pid, "SIGKILL");
    const survivor = nodes.find((n) => n !== hosting[0])!;

    let again: Room | null = null;
    try {
      await until("a new join through nginx", async () => {
        const room = new Room();
        const { url, token } = await voiceToken();
        try {
          await room.connect(url, token, { autoSubscribe: false, dynacast: false });
          again = room;
          return true;
        } catch {
          return undefined;
        }
      });
      const [key, secret] = livekitKeys();
      const ids = (await new RoomServiceClient(survivor.url.replace(/^ws/, "http"), key, secret).listParticipants(ch.id)).map((p) => p.identity);
      assert.deepEqual(ids, [u.user.id]);
      // The server's roster, kept through nginx's LiveKit address, has the member in the room.
      await until("the roster with the member", async () => {
        const v = expectStatus(await call("GET", "/api/voice", { token: watcher.token }), 200).json;
        return JSON.stringify(v[ch.id]) === JSON.stringify([u.user.id]) ? true : undefined;
      });
    } finally {
      await (again as Room | null)?.disconnect();
      await first.disconnect().catch(() => undefined);
    }
  });

  test("kill -9 of one instance during a burst of posts: sockets come back through nginx, every answered post is there once, presence settles", async () => {
    const members = [await newUser("ka"), await newUser("kb")];
    const ghost = await newUser("kg");
    const watcher = await newUser("kw");
    const ch = await newChannel(members[0]!.token);
    const lives = await onEachInstance(members);
    // A member who will not come back, on one of the instances: the one that is killed.
    const ghostLive = await live(ghost.token);
    const watch = await live(watcher.token);
    const victimPort = ghostLive.upstream!.replace(/^.*:/, ":");
    const victim = instances.find((i) => i.url.endsWith(victimPort))!;
    assert.ok(victim, `the ghost's instance (${ghostLive.upstream}) is one of the cluster's`);
    const lost = lives.findIndex((l) => l.upstream === ghostLive.upstream);
    await watch.next(online(ghost.user.id));

    // Each member posts as the client does: a key per message, the same key again after a failure.
    const answered: Array<{ key: string; reply: Reply }> = [];
    const keys: string[] = [];
    const post = async (s: Session, n: number) => {
      const key = crypto.randomUUID();
      keys.push(key);
      for (let attempt = 0; ; attempt++) {
        let reply: Reply | null = null;
        try {
          reply = await call("POST", `/api/channels/${ch.id}/messages`, { token: s.token, body: { body: `${s.user.username} ${n}`, client_key: key } });
        } catch {
          // the connection broke: try again, as the client's outbox does
        }
        if (reply && reply.status >= 200 && reply.status < 300) {
          answered.push({ key, reply });
          return;
        }
        assert.ok(attempt < 50, `post ${n} of ${s.user.username} never went through: ${reply?.status}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    const burst = members.map(async (s) => {
      for (let n = 0; n < 60; n++) await post(s, n);
    });
    await until("a first part of the burst", () => (answered.length >= 30 ? true : undefined));
    process.kill(victim.pid, "SIGKILL");
    await Promise.all(burst);

    // The socket on the lost instance closed; a new one through nginx reaches the other instance.
    await lives[lost]!.waitClosed(10_000);
    const back = await live(members[lost]!.token);
    assert.notEqual(back.upstream, ghostLive.upstream);
    assert.ok(back.frames.find((f) => f.t === "ready")!.online.includes(members[1 - lost]!.user.id));

    const history: Array<{ id: number }> = [];
    for (let before: number | undefined; ; ) {
      const page = expectStatus(await call("GET", `/api/channels/${ch.id}/messages?limit=50${before ? `&before=${before}` : ""}`, { token: watcher.token }), 200).json;
      history.push(...page);
      if (page.length < 50) break;
      before = page[0].id;
    }
    const ids = history.map((m) => m.id);
    assert.equal(new Set(ids).size, ids.length, "no message twice");
    for (const { reply } of answered) assert.equal(ids.filter((id) => id === reply.json.id).length, 1, `answered post ${reply.json.id} is in the history once`);
    assert.equal(history.length, keys.length, "one message per post");

    // Presence settles: the member who did not come back goes offline, the two others stay online,
    // for a socket that was there all along and for one opened now.
    await watch.next((f) => f.t === "presence" && f.user_id === ghost.user.id && f.online === false, 60_000);
    const fresh = await live(watcher.token);
    const now = fresh.frames.find((f) => f.t === "ready")!.online as string[];
    assert.ok(!now.includes(ghost.user.id));
    for (const m of members) assert.ok(now.includes(m.user.id), `${m.user.username} online after the loss`);
  });
});
