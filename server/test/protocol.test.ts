// Transport-level behaviour: CORS for the configured origins, the origin check on /ws, and the
// "resync" a connection gets after its send buffer backed up and events were skipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { WebSocket } from "ws";
import { BASE, Live, call, expectStatus, newChannel, newUser } from "./helpers.ts";

describe("CORS", () => {
  const cases: Array<[string, boolean]> = [
    ["kelvra://app", true],
    ["http://127.0.0.1:1420", true],
    ["http://localhost:5173", true],
    ["https://evil.example", false],
    ["null", false],
  ];
  test("preflight and replies carry the allowance only for configured origins", async () => {
    const u = await newUser();
    for (const [origin, allowed] of cases) {
      const pre = await fetch(`${BASE}/api/users`, {
        method: "OPTIONS",
        headers: { Origin: origin, "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization" },
      });
      assert.equal(pre.status, allowed ? 204 : 403, origin);
      assert.equal(pre.headers.get("access-control-allow-origin"), allowed ? origin : null, origin);
      if (allowed) assert.match(pre.headers.get("access-control-allow-headers") ?? "", /Authorization/);
      const r = await call("GET", "/api/users", { token: u.token, headers: { Origin: origin } });
      assert.equal(r.status, allowed ? 200 : 403, origin);
    }
  });

  test("a page from another origin cannot open /ws", async () => {
    const code = await new Promise<number | string>((resolve) => {
      const ws = new WebSocket(BASE.replace(/^http/, "ws") + "/ws", { headers: { Origin: "https://evil.example" } });
      ws.on("unexpected-response", (_req, res) => resolve(res.statusCode ?? 0));
      ws.on("open", () => resolve("open"));
      ws.on("error", () => undefined);
    });
    assert.equal(code, 403);
  });
});

describe("backpressure", () => {
  test("a client that stops reading misses events and is told to resync once it drains", async () => {
    const reader = await newUser("slow");
    const writer = await newUser("fast");
    const ch = await newChannel(writer.token);
    const slow = await Live.ready(reader.token);
    const socket = (slow.ws as unknown as { _socket: { pause(): void; resume(): void } })._socket;
    socket.pause();
    const body = "😀".repeat(4000); // 16 KB a frame
    const sent = 2000; // 32 MB: well past the kernel's socket buffers plus the server's 1 MiB backlog limit
    // Eight posts in flight at a time: the paused client must not stay silent past the server's
    // heartbeat (30 s without a pong ends the connection), even on a loaded machine.
    for (let i = 0; i < sent; i += 8) {
      const replies = await Promise.all(
        Array.from({ length: 8 }, () => call("POST", `/api/channels/${ch.id}/messages`, { token: writer.token, body: { body } })),
      );
      for (const r of replies) if (r.status !== 200) expectStatus(r, 200);
    }
    socket.resume();
    await slow.next((f) => f.t === "resync", 20_000);
    const received = slow.frames.filter((f) => f.t === "message" && f.message.channel_id === ch.id).length;
    assert.ok(received < sent, `skipped some: received ${received} of ${sent}`);
    // the connection is still usable afterwards
    const m = expectStatus(await call("POST", `/api/channels/${ch.id}/messages`, { token: writer.token, body: { body: "после" } }), 200).json;
    await slow.next((f) => f.t === "message" && f.message.id === m.id);
    slow.close();
  });
});
