// The media server dies under a call of three members and comes back. The real LiveKit of the voice
// stack is killed outright: each dock shows the loss at once; once the SDK gives up, each call keeps
// trying to get back into its channel; a member who ends the call meanwhile makes no more attempts;
// when LiveKit is started again the other two are back in the channel by themselves, the muted one
// still muted and hearing the other, and the community server's roster no longer lists the member who
// left, although LiveKit, dead at the time, never said she did.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { joinVoice, signedInMember, type CallMember } from "../../fixtures/callMembers";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { hear, launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 480_000 });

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

/** How long a dock may go on saying "Голос подключён" after the media server died. */
const LOSS_SHOWN_MS = 5_000;
/** The SDK's own reconnection gives up within about 45 s; some room for a busy machine. */
const SDK_GIVES_UP_MS = 120_000;
/** The pauses between the attempts to get back grow to 15 s. */
const BACK_IN_MS = 90_000;

interface Member extends CallMember {
  /** How many voice tokens the page has asked for so far: one per attempt to get into a room. */
  tokenRequests: () => number;
}

async function member(browser: Browser, api: ServerApi, admin: string, prefix: string): Promise<Member> {
  const m = await signedInMember(browser, api, admin, { server: server.url, ui: ui.url }, prefix);
  let requests = 0;
  m.page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/voice-token")) requests += 1;
  });
  return { ...m, tokenRequests: () => requests };
}

const status = (page: Page) => page.getByTestId("voice-status");
/** The call's participants as the members panel lists them (the room's own view, with quality dots). */
const inCall = (page: Page) => page.getByTestId("members-panel").locator("[data-member]:has([data-quality])");
/** The people under a channel's row: the community server's voice roster (and oneself while in its call). */
const underChannel = (page: Page, channel: string) => page.locator(`[data-channel="${channel}"] [data-voice-member]`);

async function expectInCall(page: Page, names: string[]): Promise<void> {
  await expect(inCall(page)).toHaveCount(names.length, { timeout: 20_000 });
  for (const name of names) await expect(inCall(page).and(page.locator(`[data-member="${name}"]`))).toHaveCount(1);
}

test("LiveKit killed under a call: the loss shows at once, the members go back into the channel by themselves, and who left meanwhile is dropped", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `эфир-${Date.now() % 100000}`;
  const created = await api.call<{ id: string }>("POST", "/api/channels", { name: channel }, admin);
  expect(created.status).toBe(200);
  const voiceOf = async (): Promise<string[]> => {
    const r = await api.call<Record<string, string[]>>("GET", "/api/voice", undefined, admin);
    return [...(r.body[created.body.id] ?? [])].sort();
  };

  const annasBrowser = await launchWithMicrophone(toneWav(440));
  const olegsBrowser = await launchWithMicrophone(toneWav(880));
  browsers.push(annasBrowser, olegsBrowser);
  const anna = await member(annasBrowser, api, admin, "anna");
  const oleg = await member(olegsBrowser, api, admin, "oleg");
  const carol = await member(annasBrowser, api, admin, "carol");
  const members = [anna, oleg, carol];
  for (const m of members) await joinVoice(m, channel);
  for (const m of members) await expectInCall(m.page, members.map((x) => x.name));
  await expect.poll(voiceOf).toEqual(members.map((m) => m.id).sort());

  // Anna mutes before the outage; she still hears Oleg.
  await anna.page.getByRole("button", { name: "Выключить микрофон" }).click();
  await expect(oleg.page.locator(`[data-member="${anna.name}"] [title="Микрофон выключен"]`)).toBeVisible();
  await expect
    .poll(async () => (await hear(anna.page, oleg.id)).levelDb, { message: "anna hears oleg before the outage", timeout: 20_000 })
    .toBeGreaterThan(-40);

  const joinRequests = carol.tokenRequests();
  await server.killLivekit();

  // The loss shows at once, not only when the SDK's own reconnection gives up.
  await Promise.all(
    members.map((m) => expect(status(m.page), `${m.name}'s dock`).toHaveText(/^(Переподключение|Подключение)…$/, { timeout: LOSS_SHOWN_MS })),
  );
  // The SDK gives up; each call stays in its channel and tries to get back into it. Carol ends her
  // call once she has tried: nothing of it may come back. LiveKit returns as soon as all have given up
  // (the SDK gives up after 40 to 60 s, the attempts go on for about 45 s after that).
  const carolEnds = async (): Promise<number> => {
    await expect(status(carol.page), "carol's dock").toHaveText("Подключение…", { timeout: SDK_GIVES_UP_MS });
    await expect.poll(carol.tokenRequests, { message: "carol tries to get back", timeout: BACK_IN_MS }).toBeGreaterThan(joinRequests);
    await carol.page.getByRole("button", { name: "Завершить вызов" }).click();
    await expect(carol.page.getByTestId("voice-dock")).toHaveCount(0);
    return carol.tokenRequests();
  };
  const [carolAtEnd] = await Promise.all([
    carolEnds(),
    ...[anna, oleg].map((m) => expect(status(m.page), `${m.name}'s dock`).toHaveText("Подключение…", { timeout: SDK_GIVES_UP_MS })),
  ]);
  // Nobody told the community server that Carol left.
  expect(await voiceOf()).toContain(carol.id);

  await server.restartLivekit();

  // Back in the same channel without a click, each in the other's room. A reconnection that the
  // automatic network mode moved to the relay (a slow first attempt on a loaded machine) is back too.
  for (const m of [anna, oleg]) {
    await expect(status(m.page), `${m.name}'s dock`).toHaveText(/^Голос подключён( · через ретранслятор)?$/, { timeout: BACK_IN_MS });
  }
  for (const m of [anna, oleg]) await expectInCall(m.page, [anna.name, oleg.name]);
  // Anna is still muted, and sound flows again.
  await expect(anna.page.getByRole("button", { name: "Включить микрофон" })).toBeVisible();
  await expect(oleg.page.locator(`[data-member="${anna.name}"] [title="Микрофон выключен"]`)).toBeVisible();
  await expect
    .poll(async () => (await hear(anna.page, oleg.id)).levelDb, { message: "anna hears oleg after the rejoin", timeout: 20_000 })
    .toBeGreaterThan(-40);
  await expect.poll(async () => (await hear(oleg.page, anna.id)).levelDb, { message: "anna stays silent for oleg" }).toBeLessThan(-70);

  // Carol's ended call stayed ended.
  expect(carol.tokenRequests(), "carol's attempts after she ended the call").toBe(carolAtEnd);
  await expect(carol.page.getByTestId("voice-dock")).toHaveCount(0);
  // The community server drops Carol once LiveKit answers again; the rosters follow.
  await expect.poll(voiceOf, { message: "the server's voice roster", timeout: 30_000 }).toEqual([anna.id, oleg.id].sort());
  for (const m of [anna, oleg]) {
    await expect(underChannel(m.page, channel)).toHaveCount(2);
    await expect(underChannel(m.page, channel).and(m.page.locator(`[data-voice-member="${carol.name}"]`))).toHaveCount(0);
  }
});
