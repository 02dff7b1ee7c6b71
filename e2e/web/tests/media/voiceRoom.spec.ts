// Two members talk through the real LiveKit server: each browser's fake microphone plays its own tone
// and the other side measures what it receives (level and dominant frequency).
import { test as base, expect, type Browser, type Page } from "@playwright/test";
import { joinVoice, signedInMember, type CallMember } from "../../fixtures/callMembers";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { hear, launchWithMicrophone, startVoiceServer, tonesPlayed, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

const test = base;
test.describe.configure({ mode: "serial", timeout: 120_000 });

let server: VoiceServer;
let ui: UiServer;
const browsers: Browser[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), server?.stop()]);
});

/** A member whose microphone plays a tone of `toneHz`, in a browser of their own. */
async function person(api: ServerApi, admin: string, toneHz: number, prefix: string): Promise<CallMember> {
  const browser = await launchWithMicrophone(toneWav(toneHz));
  browsers.push(browser);
  return signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, prefix);
}

const row = (page: Page, channel: string) => page.locator(`[data-channel="${channel}"] button.row`);
const status = (page: Page) => page.getByTestId("voice-status");

/** Waits until what `listener` receives from `speaker` satisfies the check. */
async function expectHeard(listener: CallMember, speaker: CallMember, check: (h: { levelDb: number; peakHz: number }) => boolean, what: string) {
  await expect
    .poll(async () => {
      const h = await hear(listener.page, speaker.id);
      return check(h) ? "ok" : `${what}: ${h.levelDb.toFixed(1)} dB at ${Math.round(h.peakHz)} Hz`;
    }, { timeout: 20_000, intervals: [200] })
    .toBe("ok");
}

const near = (hz: number, target: number) => Math.abs(hz - target) < 30;

test("two members hear each other, mute silences, switching keeps the mute and the old room until the new one is ready", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const first = `зал-${Date.now() % 100000}`;
  const second = `кухня-${Date.now() % 100000}`;
  for (const name of [first, second]) expect((await api.call("POST", "/api/channels", { name }, admin)).status).toBe(200);

  const anna = await person(api, admin, 440, "anna");
  const oleg = await person(api, admin, 880, "oleg");

  // Every audio context anna's page makes from here on is recorded.
  await anna.page.evaluate(() => {
    const w = window as unknown as { __contexts: AudioContext[] };
    w.__contexts = [];
    const Native = window.AudioContext;
    window.AudioContext = class extends Native {
      constructor(options?: AudioContextOptions) {
        super(options);
        w.__contexts.push(this);
      }
    };
  });
  await joinVoice(anna, first);
  await joinVoice(oleg, first);

  // Each hears the other's tone.
  await expectHeard(anna, oleg, (h) => h.levelDb > -40 && near(h.peakHz, 880), "anna hears oleg");
  await expectHeard(oleg, anna, (h) => h.levelDb > -40 && near(h.peakHz, 440), "oleg hears anna");
  // Her microphone and the call's sound render in one context: besides the probe that listens here,
  // the only one running (the cues' context rests between cues) is the call's shared one.
  await expect.poll(() => callContexts(anna.page), { timeout: 10_000 }).toEqual({ running: 1, runningIsShared: true, shared: "running" });

  // Rosters: oneself first under the call's channel, with the other member listed too.
  const roster = anna.page.locator(`[data-channel="${first}"] [data-voice-member]`);
  await expect(roster.first()).toHaveAttribute("data-voice-member", anna.name);
  await expect(roster).toHaveCount(2);
  // Cues: anna heard oleg join (660, 880); oleg played his own join (523, 659, 784).
  expect(await tonesPlayed(anna.page)).toEqual(expect.arrayContaining([660, 880]));
  expect(await tonesPlayed(oleg.page)).toEqual(expect.arrayContaining([523, 659, 784]));

  // Mute: oleg falls silent for anna, and his muted icon shows in her roster.
  await oleg.page.getByRole("button", { name: "Выключить микрофон" }).click();
  await expectHeard(anna, oleg, (h) => h.levelDb < -70, "oleg muted");
  await expect(anna.page.locator(`[data-voice-member="${oleg.name}"] [title="Микрофон выключен"]`)).toBeVisible();
  // His tone goes on while he is muted and anna is there to hear: the reminder shows (title, toast, cue).
  const reminder = oleg.page.getByRole("button", { name: "Вы говорите, микрофон выключен" });
  await expect(reminder).toBeVisible({ timeout: 10_000 });
  await expect(oleg.page.getByText("Вы говорите, но микрофон выключен")).toBeVisible();
  expect(await tonesPlayed(oleg.page)).toContain(415);
  await reminder.click();
  await expectHeard(anna, oleg, (h) => h.levelDb > -40 && near(h.peakHz, 880), "oleg unmuted");

  // Switch: anna mutes, then double-clicks the second channel. While the switch runs she still
  // receives oleg from the old room; afterwards her microphone is still muted.
  await anna.page.getByRole("button", { name: "Выключить микрофон" }).click();
  await anna.page.evaluate(
    ([olegId]) => {
      const w = window as unknown as { __switchLog: { switching: boolean; level: number }[] };
      w.__switchLog = [];
      const el = document.querySelector<HTMLMediaElement>(`[data-remote-audio="${olegId}"]`);
      const ctx = new AudioContext();
      const an = ctx.createAnalyser();
      ctx.createMediaStreamSource(el!.srcObject as MediaStream).connect(an);
      const buf = new Float32Array(2048);
      const timer = setInterval(() => {
        const text = document.querySelector('[data-testid="voice-status"]')?.textContent ?? "";
        an.getFloatTimeDomainData(buf);
        let sq = 0;
        for (const v of buf) sq += v * v;
        const rms = Math.sqrt(sq / buf.length);
        w.__switchLog.push({ switching: text.startsWith("Подключение к"), level: rms > 1e-9 ? 20 * Math.log10(rms) : -120 });
        if (text === "Голос подключён" && w.__switchLog.some((s) => s.switching)) clearInterval(timer);
      }, 10);
    },
    [oleg.id] as const,
  );
  await row(anna.page, second).dblclick();
  await expect(status(anna.page)).toHaveText("Голос подключён", { timeout: 20_000 });
  await expect(anna.page.locator(`[data-channel="${second}"] [data-voice-member]`).first()).toHaveAttribute("data-voice-member", anna.name);
  const log = await anna.page.evaluate(() => (window as unknown as { __switchLog: { switching: boolean; level: number }[] }).__switchLog);
  const during = log.filter((s) => s.switching);
  expect(during.length).toBeGreaterThan(0);
  // Audible throughout, up to the moment the new room took over.
  expect(Math.min(...during.slice(-3).map((s) => s.level))).toBeGreaterThan(-40);
  await expect(anna.page.getByRole("button", { name: "Включить микрофон" })).toBeVisible();
  // Oleg saw her leave his room (880, 587).
  await expect.poll(() => tonesPlayed(oleg.page)).toEqual(expect.arrayContaining([880, 587]));

  // Leave: the dock goes away and the self-leave cue plays.
  await anna.page.getByRole("button", { name: "Завершить вызов" }).click();
  await expect(anna.page.getByTestId("voice-dock")).toHaveCount(0);
  expect(await tonesPlayed(anna.page)).toEqual(expect.arrayContaining([784, 659, 440]));
  // After the call its context rests.
  await expect.poll(async () => (await callContexts(anna.page)).shared, { timeout: 10_000 }).toBe("suspended");
});

/** The states of the audio contexts the page made since they were recorded, and of the call's shared one. */
async function callContexts(page: Page): Promise<{ running: number; runningIsShared: boolean; shared: string }> {
  return page.evaluate(async () => {
    const modulePath = "/core/sharedAudioContext.ts";
    const { callAudioContext } = (await import(/* @vite-ignore */ modulePath)) as { callAudioContext: { context: AudioContext } };
    const w = window as unknown as { __contexts: AudioContext[]; __probe?: AudioContext };
    const running = w.__contexts.filter((c) => c !== w.__probe && c.state === "running");
    return { running: running.length, runningIsShared: running.every((c) => c === callAudioContext.context), shared: callAudioContext.context.state };
  });
}
