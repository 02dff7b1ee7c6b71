// A voice call between the real host and a browser, through the real LiveKit server: the host's
// microphone is a PulseAudio source fed by a tone file, its speakers are the session's null sink
// (recorded from its monitor); the browser's fake microphone plays another tone.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Browser, Page as BrowserPage } from "playwright-core";
import { readFileSync } from "node:fs";
import { Host, type Page, processTree, waitFor } from "../lib/host.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import {
  browserParticipant,
  FileMicrophone,
  hearExpression,
  joinInHost,
  launchBrowserWithMicrophone,
  recordOutput,
  seedCommunity,
  serveBuiltUi,
  startVoiceStack,
  TONE_SETTINGS,
  toneLevelDb,
  toneWav,
  type Heard,
  type Member,
  type VoiceStack,
} from "../lib/voice.ts";

const HOST_TONE = 440;
const BROWSER_TONE = 880;
const CHANNEL = "голос";

let stack: VoiceStack;
let ui: { url: string; stop(): Promise<void> };
let mic: FileMicrophone;
let browser: Browser | undefined;
let host: Host | undefined;
let members: Member[];

before(async () => {
  mic = new FileMicrophone();
  mic.play(toneWav(HOST_TONE));
  [stack, ui] = await Promise.all([startVoiceStack(), serveBuiltUi()]);
  members = await seedCommunity(stack.url, CHANNEL, ["hostuser", "webuser"]);
});

after(async () => {
  await host?.stop();
  await browser?.close();
  mic?.dispose();
  await Promise.all([ui?.stop(), stack?.stop()]);
});

const near = (hz: number, target: number) => Math.abs(hz - target) < 30;

const hostStatus = (page: Page) => page.eval<string>(`document.querySelector('[data-testid="voice-status"]')?.textContent ?? ""`);

async function heardBy(listener: Page | BrowserPage, speakerId: string): Promise<Heard> {
  const expr = hearExpression(speakerId);
  return "eval" in listener ? listener.eval<Heard>(expr) : (listener.evaluate(expr) as Promise<Heard>);
}

async function expectHeard(listener: Page | BrowserPage, speakerId: string, check: (h: Heard) => boolean, what: string): Promise<void> {
  let last: Heard | undefined;
  try {
    await waitFor(what, async () => check((last = await heardBy(listener, speakerId))), 30_000);
  } catch (e) {
    throw new Error(`${String(e)}; last: ${last?.levelDb.toFixed(1)} dB at ${Math.round(last?.peakHz ?? 0)} Hz`);
  }
}

/** Level of the browser's tone in what the host plays on its speakers, over half a second. */
async function hostPlaysDb(): Promise<number> {
  return toneLevelDb(await recordOutput(500), BROWSER_TONE);
}

test("the host talks with a browser through LiveKit: each hears the other's tone; deafening silences the host's speakers", async () => {
  const [hostMember, webMember] = members as [Member, Member];
  host = new Host([]);
  const page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, hostMember.username, hostMember.password);

  browser = await launchBrowserWithMicrophone(toneWav(BROWSER_TONE));
  const web = await browserParticipant(browser, ui.url, stack.url, webMember);

  await joinInHost(page, CHANNEL);
  await waitFor("the host's call to connect", async () => (await hostStatus(page)) === "Голос подключён", 30_000);
  await web.locator(`[data-channel="${CHANNEL}"] button.row`).click();
  await web.getByRole("button", { name: "Подключиться к голосу" }).click();
  await web.getByTestId("voice-status").filter({ hasText: /^Голос подключён$/ }).waitFor({ timeout: 30_000 });

  // The browser hears the tone PulseAudio feeds into the host's microphone, and the host's page
  // receives the browser's tone.
  await expectHeard(web, hostMember.id, (h) => h.levelDb > -40 && near(h.peakHz, HOST_TONE), "the browser hears the host");
  await expectHeard(page, webMember.id, (h) => h.levelDb > -40 && near(h.peakHz, BROWSER_TONE), "the host hears the browser");

  // The host really plays it on its speakers.
  let before = -120;
  await waitFor("the browser's tone on the host's speakers", async () => (before = await hostPlaysDb()) > -40, 30_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; last ${before.toFixed(1)} dB`);
  });
  await page.screenshot("voice-host-connected.png");
  // The engine's audio service runs inside the host: no process of its own, which would stay after the call.
  const audioProcesses = processTree(host.proc.pid!).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--utility-sub-type=audio.");
    } catch {
      return false; // gone
    }
  });
  assert.deepEqual(audioProcesses, [], "an audio process of the web engine's own");

  // Deafen in the host: the speakers fall silent (and the host's microphone is muted for the browser).
  await page.eval(`document.querySelector('button[aria-label="Выключить звук"]').click()`);
  let after = 0;
  await waitFor("silence on the host's speakers", async () => (after = await hostPlaysDb()) < -70, 15_000).catch((e: unknown) => {
    throw new Error(`${String(e)}; last ${after.toFixed(1)} dB (before deafening ${before.toFixed(1)} dB)`);
  });
  await expectHeard(web, hostMember.id, (h) => h.levelDb < -70, "the deafened host's microphone muted for the browser");

  // Undeafen: both come back.
  await page.eval(`document.querySelector('button[aria-label="Включить звук"]').click()`);
  await waitFor("the tone back on the host's speakers", async () => (await hostPlaysDb()) > -40, 15_000);
  await expectHeard(web, hostMember.id, (h) => h.levelDb > -40 && near(h.peakHz, HOST_TONE), "the host's microphone back after undeafening");
});
