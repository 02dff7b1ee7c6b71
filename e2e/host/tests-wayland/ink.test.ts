// Ink in the real host on Wayland: the host opens its own connection to sway for the overlays and
// tells the page what this desktop can show of the ink.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Host } from "../lib/host.ts";

let host: Host;

before(() => {
  host = new Host([]);
});

after(async () => {
  await host?.stop();
});

describe("ink on Wayland", () => {
  test("sway shows overlays, ink over a window follows it, and the cast picture carries the ink", async () => {
    const page = await host.page();
    const answer = await page.invoke("ink_support");
    assert.deepEqual(answer, { ok: true, value: { overlays: true, windows: true, inPicture: true } });
    page.close();
  });
});
