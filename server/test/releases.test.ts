// The release folder served under /vid/ (a server started in this process): the manifest and the
// packages lying in the folder, 204 while there is no manifest, and nothing else of the machine.
// Its servers keep their data in fresh folders (SQLite) whichever engine the suite runs on: only files are served here.
import assert from "node:assert/strict";
import fs from "node:fs";
import type { AddressInfo } from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { createApp, type App } from "../src/app.ts";
import { loadConfig } from "../src/config.ts";

const started: App[] = [];
const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-releases-"));
after(async () => {
  await Promise.all(started.map((a) => a.close()));
  fs.rmSync(root, { recursive: true, force: true });
});

async function start(name: string, releasesDir?: string): Promise<string> {
  const env: NodeJS.ProcessEnv = { KELVRA_DATA_DIR: path.join(root, `data-${name}`), KELVRA_ADMIN_PASSWORD: "releases-admin", LIVEKIT_URL: "ws://127.0.0.1:9" };
  const config = loadConfig(releasesDir === undefined ? ["--port", "0"] : ["--port", "0", "--releases-dir", releasesDir], env);
  const app = await createApp(config, () => undefined);
  started.push(app);
  await new Promise<void>((r) => app.server.listen(0, "127.0.0.1", r));
  return `http://127.0.0.1:${(app.server.address() as AddressInfo).port}`;
}

const get = async (url: string) => {
  const r = await fetch(url);
  return { status: r.status, type: r.headers.get("content-type"), cache: r.headers.get("cache-control"), body: Buffer.from(await r.arrayBuffer()) };
};

describe("release folder", () => {
  const releases = path.join(root, "releases");
  const manifest = Buffer.from(JSON.stringify({ version: "0.2.0", platforms: {} }));
  const pkg = Buffer.from("package bytes \u0000\u0001");
  let url = "";

  before(async () => {
    fs.mkdirSync(path.join(releases, "sub"), { recursive: true });
    fs.writeFileSync(path.join(root, "secret.txt"), "outside");
    fs.writeFileSync(path.join(releases, "sub", "inner.tar.gz"), "nested");
    fs.writeFileSync(path.join(releases, ".hidden"), "hidden");
    fs.writeFileSync(path.join(releases, "kelvra-zav-0.2.0-linux-x86_64.tar.gz"), pkg);
    fs.symlinkSync(path.join(root, "secret.txt"), path.join(releases, "link-out.tar.gz"));
    url = await start("releases", releases);
  });

  test("without a manifest there is no update (204); then the manifest and its package are served as they are", async () => {
    assert.equal((await get(`${url}/vid/latest.json`)).status, 204);
    fs.writeFileSync(path.join(releases, "latest.json"), manifest);
    const m = await get(`${url}/vid/latest.json`);
    assert.deepEqual([m.status, m.type, m.cache], [200, "application/json; charset=utf-8", "no-cache"]);
    assert.deepEqual(m.body, manifest);
    const p = await get(`${url}/vid/kelvra-zav-0.2.0-linux-x86_64.tar.gz`);
    assert.deepEqual([p.status, p.type], [200, "application/octet-stream"]);
    assert.deepEqual(p.body, pkg);
  });

  const refused = [
    ["a file that is not there", "/vid/kelvra-zav-9.9.9-linux-x86_64.tar.gz"],
    ["a hidden file", "/vid/.hidden"],
    ["a link to a file outside the folder", "/vid/link-out.tar.gz"],
    ["a folder", "/vid/sub"],
    ["a file in a folder below", "/vid/sub/inner.tar.gz"],
    ["an encoded climb out", "/vid/..%2Fsecret.txt"],
    ["an encoded slash", "/vid/sub%2Finner.tar.gz"],
    ["a climb out", "/vid/../secret.txt"],
  ] as const;
  for (const [what, where] of refused) {
    test(`refuses ${what} (404)`, async () => {
      const r = await get(url + where);
      assert.equal(r.status, 404);
      assert.ok(!r.body.toString().includes("outside") && !r.body.toString().includes("nested"));
    });
  }

  test("a server without a release folder has no /vid/ (404)", async () => {
    const plain = await start("plain");
    assert.equal((await get(`${plain}/vid/latest.json`)).status, 404);
  });
});
