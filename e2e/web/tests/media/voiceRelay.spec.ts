// The call through LiveKit's built-in TURN relay of the reference stack (on loopback): with the
// "relay" network mode ICE may use relayed candidates only, so media reaching the other member proves
// the relay carries it.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { uniqueName } from "../../fixtures";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { hear, iceRoutes, launchWithMicrophone, openVoicePage, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 180_000 });

let server: VoiceServer;
let ui: UiServer;
const browsers: Browser[] = [];
/** The SDK's warnings and errors, shown when the call does not come up. */
const consoleLog: string[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), server?.stop()]);
});

async function member(api: ServerApi, admin: string, toneHz: number, channel: string): Promise<{ page: Page; id: string }> {
  const name = uniqueName("relay");
  const reply = await api.register(admin, name, "password-123");
  const browser = await launchWithMicrophone(toneWav(toneHz));
  browsers.push(browser);
  const page = await openVoicePage(browser, server.url, ui.url, { networkMode: "relay" });
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") consoleLog.push(`${name}: ${m.text()}`);
  });
  const card = page.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(name);
  await card.getByLabel("Пароль", { exact: true }).fill("password-123");
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.locator(`[data-channel="${channel}"] button.row`).click();
  await page.getByRole("button", { name: "Подключиться к голосу" }).click();
  return { page, id: reply.user.id };
}

test("with the relay network mode both members connect through the TURN relay and hear each other", async () => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `relay-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  const anna = await member(api, admin, 440, channel);
  const oleg = await member(api, admin, 880, channel);
  for (const p of [anna, oleg]) {
    await expect(p.page.getByTestId("voice-status"))
      .toHaveText("Голос подключён · через ретранслятор", { timeout: 30_000 })
      .catch((e: unknown) => {
        throw new Error(`${String(e)}\n${consoleLog.join("\n")}`);
      });
    const routes = await iceRoutes(p.page);
    expect(routes.length).toBeGreaterThan(0);
    for (const route of routes) expect(route).toMatchObject({ policy: "relay", local: "relay" });
  }
  for (const [listener, speaker, hz] of [[anna, oleg, 880], [oleg, anna, 440]] as const) {
    await expect
      .poll(async () => {
        const h = await hear(listener.page, speaker.id);
        return h.levelDb > -40 && Math.abs(h.peakHz - hz) < 30 ? "ok" : `${h.levelDb.toFixed(1)} dB at ${Math.round(h.peakHz)} Hz`;
      }, { timeout: 20_000, intervals: [200] })
      .toBe("ok");
  }
});
