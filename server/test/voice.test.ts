// Voice rooms on the real LiveKit server: a token that really joins, and webhooks driving GET /voice
// and the "voice" events.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { Room, RoomEvent, dispose } from "@livekit/rtc-node";
import { Live, admin, call, expectStatus, newChannel, newUser, until } from "./helpers.ts";

function claims(jwt: string): Record<string, any> {
  return JSON.parse(Buffer.from(jwt.split(".")[1]!, "base64url").toString("utf8"));
}

describe("voice", () => {
  // The native client library keeps the process alive until it is shut down.
  after(() => dispose());

  test("the token names the user and grants the room; unknown channels are 404", async () => {
    const u = await newUser("voice");
    const ch = await newChannel(u.token);
    const r = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
    assert.match(r.url, /^wss?:\/\//);
    const c = claims(r.token);
    assert.equal(c.sub, u.user.id);
    assert.equal(c.name, u.user.username);
    assert.equal(c.video.room, ch.id);
    assert.equal(c.video.roomJoin, true);
    assert.equal(c.video.canPublish, true);
    assert.equal(c.video.canSubscribe, true);
    assert.equal(c.video.canPublishData, true);
    assert.equal(c.video.canUpdateOwnMetadata, true);
    expectStatus(await call("POST", `/api/channels/00000000-0000-4000-8000-000000000000/voice-token`, { token: u.token, body: {} }), 404);
    expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { body: {} }), 401);
  });

  test("joining the room for real: webhooks update GET /voice, 'voice' and 'voice_media' events", async () => {
    const u = await newUser("talker");
    const watcher = await newUser("ear");
    const ch = await newChannel(u.token);
    const live = await Live.ready(watcher.token);
    const own = await Live.ready(u.token);

    // a report sent before LiveKit's join webhook arrives is kept and applied at the join
    own.send({ t: "media", camera: false, screen: false, muted: true, deafened: false });
    own.send({ t: "ping" });
    await own.next((f) => f.t === "pong"); // frames are handled in order: the report is in

    const { url, token } = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
    const room = new Room();
    await room.connect(url, token, { autoSubscribe: false, dynacast: false });
    try {
      assert.equal(room.localParticipant?.identity, u.user.id);
      assert.equal(room.name, ch.id);
      const joined = await live.next((f) => f.t === "voice" && f.channel_id === ch.id, 10_000);
      assert.deepEqual(joined, { t: "voice", channel_id: ch.id, user_id: u.user.id, joined: true });
      const voice = expectStatus(await call("GET", "/api/voice", { token: watcher.token }), 200).json;
      assert.deepEqual(voice[ch.id], [u.user.id]);
      const early = await live.next((f) => f.t === "voice_media" && f.user_id === u.user.id);
      assert.deepEqual(early, { t: "voice_media", user_id: u.user.id, active: true, camera: false, screen: false, muted: true, deafened: false });
      assert.ok(live.frames.indexOf(joined) < live.frames.indexOf(early), "after the join");

      own.send({ t: "media", camera: true, screen: false, muted: false, deafened: false });
      const media = await live.next((f) => f.t === "voice_media" && f.user_id === u.user.id && f.camera === true);
      assert.deepEqual(media, { t: "voice_media", user_id: u.user.id, active: true, camera: true, screen: false, muted: false, deafened: false });
      const late = await Live.ready(watcher.token);
      const ready = late.frames.find((f) => f.t === "ready")!;
      assert.deepEqual(ready.voice[ch.id], [u.user.id]);
      assert.deepEqual(ready.media[u.user.id], { camera: true, screen: false, muted: false, deafened: false });
      late.close();
    } finally {
      await room.disconnect();
    }
    await live.next((f) => f.t === "voice" && f.channel_id === ch.id && f.joined === false, 10_000);
    await live.next((f) => f.t === "voice_media" && f.user_id === u.user.id && f.active === false);
    await until("the room to empty", async () => {
      const v = expectStatus(await call("GET", "/api/voice", { token: watcher.token }), 200).json;
      return v[ch.id] === undefined ? true : undefined;
    });
    live.close();
    own.close();
  });

  test("disabling a member removes them from the voice room", async () => {
    const a = await admin();
    const u = await newUser("kick");
    const ch = await newChannel(u.token);
    const { url, token } = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
    const room = new Room();
    await room.connect(url, token, { autoSubscribe: false, dynacast: false });
    try {
      await until("the join webhook", async () => ((await call("GET", "/api/voice", { token: a.token })).json[ch.id] ? true : undefined));
      expectStatus(await call("PATCH", `/api/admin/users/${u.user.id}`, { token: a.token, body: { disabled: true } }), 200);
      await until("the leave webhook", async () => ((await call("GET", "/api/voice", { token: a.token })).json[ch.id] ? undefined : true));
    } finally {
      await room.disconnect();
    }
  });

  test("tokens live 5 minutes; a kept token of a disabled member or one reset to a temporary password gets them thrown out of the room", async () => {
    const a = await admin();
    const cases: Array<[string, object]> = [
      ["disabled", { disabled: true }],
      ["reset to a temporary password", { reset_password: true }],
    ];
    for (const [label, change] of cases) {
      const u = await newUser("kept");
      const ch = await newChannel(u.token);
      const { url, token } = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
      const c = claims(token);
      const life = c.exp - Math.floor(Date.now() / 1000);
      assert.ok(life > 290 && life <= 300, `lifetime ${life} s`);
      expectStatus(await call("PATCH", `/api/admin/users/${u.user.id}`, { token: a.token, body: change }), 200);

      const room = new Room();
      const disconnected = new Promise<void>((resolve, reject) => {
        room.once(RoomEvent.Disconnected, () => resolve());
        setTimeout(() => reject(new Error(`${label}: still in the room after 15 s`)), 15_000).unref();
      });
      try {
        // LiveKit itself accepts the still valid token; the join webhook makes the server remove them.
        await room.connect(url, token, { autoSubscribe: false, dynacast: false }).catch(() => undefined);
        await disconnected;
        const voice = expectStatus(await call("GET", "/api/voice", { token: a.token }), 200).json;
        assert.equal(voice[ch.id], undefined, `${label}: never listed as a member`);
      } finally {
        await room.disconnect();
      }
    }
  });

  test("a burst of media reports reaches the others coalesced, ending in the last state", async () => {
    const u = await newUser("burst");
    const watcher = await newUser("ear");
    const ch = await newChannel(u.token);
    const live = await Live.ready(watcher.token);
    const own = await Live.ready(u.token);
    const { url, token } = expectStatus(await call("POST", `/api/channels/${ch.id}/voice-token`, { token: u.token, body: {} }), 200).json;
    const room = new Room();
    try {
      await room.connect(url, token, { autoSubscribe: false, dynacast: false });
      await live.next((f) => f.t === "voice" && f.user_id === u.user.id && f.joined === true, 10_000);
      const sent = 1000;
      for (let i = 0; i < sent; i++) own.send({ t: "media", camera: i % 2 === 1, screen: false, muted: false, deafened: false });
      own.send({ t: "media", camera: false, screen: true, muted: false, deafened: false });
      await live.next((f) => f.t === "voice_media" && f.user_id === u.user.id && f.screen === true);
      const events = live.frames.filter((f) => f.t === "voice_media" && f.user_id === u.user.id);
      assert.ok(events.length <= 20, `${sent + 1} reports became ${events.length} events`);
    } finally {
      await room.disconnect();
      live.close();
      own.close();
    }
  });

  test("webhooks with a missing or wrong signature are refused and change nothing", async () => {
    const u = await newUser();
    const ch = await newChannel(u.token);
    const body = JSON.stringify({
      event: "participant_joined",
      room: { name: ch.id },
      participant: { identity: u.user.id, sid: "PA_forged" },
      id: "EV_x",
      createdAt: Math.floor(Date.now() / 1000),
    });
    for (const auth of [undefined, "not-a-jwt", claimsForged()]) {
      const r = await call("POST", "/livekit/webhook", { raw: Buffer.from(body), contentType: "application/webhook+json", headers: auth ? { Authorization: auth } : {} });
      expectStatus(r, 401, "invalid_signature");
    }
    assert.equal(expectStatus(await call("GET", "/api/voice", { token: u.token }), 200).json[ch.id], undefined);
  });
});

/** A well-formed JWT signed with a key LiveKit does not use. */
function claimsForged(): string {
  const enc = (o: object) => Buffer.from(JSON.stringify(o)).toString("base64url");
  return `${enc({ alg: "HS256", typ: "JWT" })}.${enc({ iss: "APIforged", sha256: "x" })}.c2lnbmF0dXJl`;
}
