// The web client's files: only what lies in its folder, each with its type and the page's policy.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { ApiFailure } from "../../src/errors.ts";
import { Binary, FileReply, type Ctx } from "../../src/http/router.ts";
import { SERVED_MARK, WEB_CSP, webUiHandler } from "../../src/http/webUi.ts";

describe("web client files", () => {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), "kelvra-web-"));
  const dir = path.join(top, "dist");
  fs.mkdirSync(path.join(dir, "assets"), { recursive: true });
  fs.writeFileSync(path.join(dir, "index.html"), "<html><head><title>x</title></head></html>");
  fs.writeFileSync(path.join(dir, "assets", "app-1a2b.js"), "console.log(1)");
  fs.writeFileSync(path.join(top, "secret.txt"), "outside");
  fs.symlinkSync(path.join(top, "secret.txt"), path.join(dir, "link.txt"));
  const serve = webUiHandler(dir);
  const get = (p: string) => serve({ url: new URL(p, "http://server.invalid") } as Ctx);

  test("pages carry the policy and the mark; built assets are cached for good", () => {
    const page = get("/") as Binary;
    assert.ok(page instanceof Binary);
    assert.equal(page.type, "text/html; charset=utf-8");
    assert.ok(page.body.toString().includes(`<head>\n    ${SERVED_MARK}`));
    assert.equal(page.headers["Content-Security-Policy"], WEB_CSP);
    const js = get("/assets/app-1a2b.js") as FileReply;
    assert.ok(js instanceof FileReply);
    assert.equal(js.type, "text/javascript; charset=utf-8");
    assert.equal(js.headers["Cache-Control"], "public, max-age=31536000, immutable");
  });

  test("nothing outside the folder, nothing unknown", () => {
    for (const p of ["/../secret.txt", "/%2e%2e/secret.txt", "/assets/../../secret.txt", "/link.txt", "/missing.js", "/assets", "/index.exe", "/%00.js", "/%E0%A4%A.js"]) {
      assert.throws(() => get(p), (e: unknown) => e instanceof ApiFailure && e.status === 404, p);
    }
  });
});
