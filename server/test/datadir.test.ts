// The data folder on its own, with a server started in this process on a fresh folder: owner-only
// modes, crash leftovers, generated LiveKit keys, and downloads streamed from disk. On the SQLite
// file whichever engine the suite runs on: its files and their modes are what is tested here.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import type http from "node:http";
import type { AddressInfo } from "node:net";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { createApp, type App } from "../src/app.ts";
import { loadConfig } from "../src/config.ts";
import { png } from "./helpers.ts";

const PASSWORD = "data-folder-admin";
const started: App[] = [];
const roots: string[] = [];
after(async () => {
  await Promise.all(started.map((a) => a.close()));
  for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
});

async function start(dataDir: string): Promise<{ app: App; url: string }> {
  // LiveKit is not needed here: its address points at a closed port.
  const config = loadConfig(["--port", "0"], { KELVRA_DATA_DIR: dataDir, KELVRA_ADMIN_PASSWORD: PASSWORD, LIVEKIT_URL: "ws://127.0.0.1:9" });
  const app = await createApp(config, () => undefined);
  started.push(app);
  await new Promise<void>((r) => app.server.listen(0, "127.0.0.1", r));
  return { app, url: `http://127.0.0.1:${(app.server.address() as AddressInfo).port}` };
}

const mode = (p: string): string => (fs.statSync(p).mode & 0o777).toString(8);
function tempRoot(): string {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-datadir-"));
  roots.push(root);
  return root;
}

async function signIn(url: string): Promise<string> {
  const r = await fetch(`${url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: PASSWORD }) });
  assert.equal(r.status, 200);
  return ((await r.json()) as { access_token: string }).access_token;
}

describe("data folder", () => {
  test("fresh, and pre-existing with 0755 / 0644 modes and a crash's .part file: everything ends owner-only", async () => {
    const fresh = path.join(tempRoot(), "fresh");
    const old = path.join(tempRoot(), "old");
    fs.mkdirSync(path.join(old, "attachments", "ab"), { recursive: true, mode: 0o755 });
    fs.chmodSync(old, 0o755);
    fs.writeFileSync(path.join(old, "kelvra.sqlite3"), "", { mode: 0o644 });
    fs.writeFileSync(path.join(old, "attachments", "ab", "abcdef"), "picture", { mode: 0o644 });
    fs.writeFileSync(path.join(old, "attachments", "ab", "abcdef01.part"), "half a picture", { mode: 0o644 });
    const oldSecret = crypto.randomBytes(48);
    fs.writeFileSync(path.join(old, "token-secret"), oldSecret, { mode: 0o644 });
    fs.writeFileSync(path.join(old, "livekit-keys"), `API${"0".repeat(12)} ${"1".repeat(48)}\n`, { mode: 0o644 });
    for (const f of ["token-secret", "livekit-keys"]) fs.chmodSync(path.join(old, f), 0o644);

    for (const dir of [fresh, old]) {
      const { url } = await start(dir);
      // a write, so SQLite has its -wal and -shm files, and an upload, so attachments has a folder
      const token = await signIn(url);
      const channel = await fetch(`${url}/api/channels`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ name: "files" }) });
      const { id } = (await channel.json()) as { id: string };
      const up = await fetch(`${url}/api/channels/${id}/attachments?kind=image`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "image/png" }, body: new Uint8Array(png(2, 2)) });
      assert.equal(up.status, 200);

      const expect: Array<[string, string]> = [
        [".", "700"],
        ["kelvra.sqlite3", "600"],
        ["kelvra.sqlite3-wal", "600"],
        ["kelvra.sqlite3-shm", "600"],
        ["token-secret", "600"],
        ["livekit-keys", "600"],
        ["attachments", "700"],
      ];
      for (const [name, want] of expect) assert.equal(mode(path.join(dir, name)), want, `${dir}: ${name}`);
      for (const sub of fs.readdirSync(path.join(dir, "attachments"))) {
        assert.equal(mode(path.join(dir, "attachments", sub)), "700", sub);
        for (const f of fs.readdirSync(path.join(dir, "attachments", sub))) {
          assert.equal(mode(path.join(dir, "attachments", sub, f)), "600", f);
          assert.ok(!f.endsWith(".part"), `left-over ${f} removed`);
        }
      }
      assert.match(fs.readFileSync(path.join(dir, "livekit-keys"), "utf8"), /^API[0-9a-f]{12} [0-9a-f]{48}\n$/);
    }
    assert.ok(fs.existsSync(path.join(old, "attachments", "ab", "abcdef")), "finished files stay");
    assert.deepEqual(fs.readFileSync(path.join(old, "token-secret")), oldSecret, "the existing key is kept");
  });

  test("the generated LiveKit key pair is random per folder and kept across starts", async () => {
    const a = tempRoot();
    const b = tempRoot();
    await start(a);
    await start(b);
    const keysOf = (d: string) => fs.readFileSync(path.join(d, "livekit-keys"), "utf8");
    assert.notEqual(keysOf(a), keysOf(b));
    const before = keysOf(a);
    await start(a);
    assert.equal(keysOf(a), before);
  });

  test("30 stalled downloads of an 8 MiB picture do not hold the picture in memory", async () => {
    const { app, url } = await start(tempRoot());
    const token = await signIn(url);
    const channel = await fetch(`${url}/api/channels`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ name: "big" }) });
    const { id } = (await channel.json()) as { id: string };
    const picture = png(64, 64, 8 * 1024 * 1024 - 64);
    const up = await fetch(`${url}/api/channels/${id}/attachments?kind=image`, { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "image/png" }, body: new Uint8Array(picture) });
    assert.equal(up.status, 200);
    const attachment = ((await up.json()) as { attachment: { id: string } }).attachment.id;

    // The server side of each download: its response and the file stream feeding it.
    const responses: http.ServerResponse[] = [];
    app.server.on("request", (req: http.IncomingMessage, res: http.ServerResponse) => {
      if (req.url?.startsWith("/api/attachments/")) responses.push(res);
    });
    const reads: fs.ReadStream[] = [];
    const createReadStream = fs.createReadStream;
    fs.createReadStream = ((...args: Parameters<typeof createReadStream>) => {
      const stream = createReadStream(...args);
      reads.push(stream);
      return stream;
    }) as typeof createReadStream;
    after(() => void (fs.createReadStream = createReadStream));

    const baseline = process.memoryUsage().arrayBuffers;
    const { port } = new URL(url);
    const sockets = await Promise.all(
      Array.from({ length: 30 }, () => new Promise<net.Socket>((resolve, reject) => {
        const s = net.connect(Number(port), "127.0.0.1", () => s.write(`GET /api/attachments/${attachment} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n\r\n`));
        s.once("data", () => {
          s.pause(); // the client stops reading after the first bytes
          resolve(s);
        });
        s.once("error", reject);
      })),
    );
    // Measured once the server has gone as far as it will: every file stream waits for its socket,
    // or has been read to the end.
    for (const end = Date.now() + 20_000; ; await new Promise((r) => setTimeout(r, 20))) {
      const settled = reads.length === 30 && reads.every((r) => r.readableFlowing === false || r.closed);
      if (settled) break;
      assert.ok(Date.now() < end, `file streams still reading: ${reads.filter((r) => r.readableFlowing !== false && !r.closed).length} of ${reads.length}`);
    }
    const held = responses.reduce((n, res) => n + res.writableLength, 0) / 1048576;
    const grown = (process.memoryUsage().arrayBuffers - baseline) / 1048576;
    for (const s of sockets) s.destroy();
    assert.equal(responses.length, 30);
    assert.ok(held < 40, `responses hold ${held.toFixed(1)} MiB for 30 × 8 MiB downloads`);
    assert.ok(grown < 40, `buffers grew by ${grown.toFixed(1)} MiB for 30 × 8 MiB downloads`);
  });
});
