// One voice room on a cluster of two LiveKit nodes behind nginx: the two members' signalling lands on
// different nodes (nginx sends a new socket to the node with fewer), the room lives on one of them,
// and each member hears the other's tone.
import { test, expect, type Browser } from "@playwright/test";
import { joinVoice, signedInMember, type CallMember } from "../../fixtures/callMembers";
import { startCluster, type ClusterServer } from "../../fixtures/clusterStack";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { hear, launchWithMicrophone, toneWav } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 120_000 });

let cluster: ClusterServer;
let ui: UiServer;
const browsers: Browser[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [cluster, ui] = await Promise.all([startCluster(), startUi()]);
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), cluster?.stop()]);
});

async function person(api: ServerApi, admin: string, toneHz: number, prefix: string): Promise<CallMember> {
  const browser = await launchWithMicrophone(toneWav(toneHz));
  browsers.push(browser);
  return signedInMember(browser, api, admin, { server: cluster.url, ui: ui.url }, prefix);
}

async function expectHears(listener: CallMember, speaker: CallMember, hz: number): Promise<void> {
  await expect
    .poll(async () => {
      const h = await hear(listener.page, speaker.id);
      return h.levelDb > -40 && Math.abs(h.peakHz - hz) < 30 ? "ok" : `${h.levelDb.toFixed(1)} dB at ${Math.round(h.peakHz)} Hz`;
    }, { message: `${listener.name} hears ${speaker.name}`, timeout: 20_000, intervals: [200] })
    .toBe("ok");
}

test("members whose signalling lands on different LiveKit nodes hear each other in one room", async () => {
  const api = new ServerApi(cluster.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `узел-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);

  const anna = await person(api, admin, 440, "anna");
  const oleg = await person(api, admin, 880, "oleg");
  await joinVoice(anna, channel);
  await joinVoice(oleg, channel);
  await expectHears(anna, oleg, 880);
  await expectHears(oleg, anna, 440);
  // Both see the room's two members, whichever instance their own socket is on.
  for (const m of [anna, oleg]) await expect(m.page.locator(`[data-channel="${channel}"] [data-voice-member]`)).toHaveCount(2);

  // nginx writes a signalling connection's line when it ends: leave, then read where each went.
  await Promise.all(browsers.map((b) => b.close()));
  browsers.length = 0;
  await expect.poll(() => cluster.livekitSignalling().length, { timeout: 15_000 }).toBeGreaterThanOrEqual(2);
  const nodes = cluster.livekitSignalling();
  expect(new Set(nodes.slice(0, 2)).size, `signalling went to ${nodes.join(", ")}`).toBe(2);
  for (const n of nodes) expect(cluster.livekitNodes).toContain(n);
});
