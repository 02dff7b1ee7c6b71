// Calls through LiveKit's built-in TURN relay of the reference stack (on loopback). With the "relay"
// network mode ICE may use relayed candidates only, so media reaching the other member proves the relay
// carries it. The fallback of the "auto" mode needs a direct path that fails, which only the private
// network namespace of scripts/in-netns.sh can arrange: there the browser's own network is refused
// LiveKit's media ports, while the relay, on loopback, still reaches them.
import { execFileSync } from "node:child_process";
import { test, expect, type Browser, type Page } from "@playwright/test";
import { uniqueName } from "../../fixtures";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { hear, iceRoutes, launchWithMicrophone, openVoicePage, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";

test.describe.configure({ mode: "serial", timeout: 180_000 });

/** The browser's address inside the namespace of scripts/in-netns.sh; unset elsewhere. */
const browserAddress = process.env.KELVRA_NETNS_ADDRESS;

let server: VoiceServer;
let ui: UiServer;
let api: ServerApi;
let admin: string;
const browsers: Browser[] = [];
/** The SDK's warnings and errors, shown when the call does not come up. */
const consoleLog: string[] = [];

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
  api = new ServerApi(server.url);
  admin = await api.adminToken(ADMIN_PASSWORD);
});

test.afterAll(async () => {
  await Promise.all(browsers.map((b) => b.close()));
  await Promise.all([ui?.stop(), server?.stop()]);
});

interface Member {
  page: Page;
  id: string;
}

async function newChannel(prefix: string): Promise<string> {
  const channel = `${prefix}-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  return channel;
}

async function join(networkMode: string, toneHz: number, channel: string): Promise<Member> {
  const name = uniqueName("relay");
  const reply = await api.register(admin, name, "password-123");
  const browser = await launchWithMicrophone(toneWav(toneHz));
  browsers.push(browser);
  const page = await openVoicePage(browser, server.url, ui.url, { networkMode });
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") consoleLog.push(`${name}: ${m.text()}`);
  });
  page.on("pageerror", (e) => consoleLog.push(`${name}: ${e.message}`));
  page.on("requestfailed", (r) => consoleLog.push(`${name}: ${r.method()} ${r.url()} failed: ${r.failure()?.errorText ?? "?"}`));
  const card = page.getByTestId("sign-in");
  // When the page never shows its sign-in card, say what the page met instead of only timing out.
  await expect(card).toBeVisible({ timeout: 30_000 }).catch(async (e: unknown) => {
    const body = await page.locator("body").innerText().catch(() => "(no body)");
    throw new Error(`${String(e)}\npage ${page.url()} shows: ${body.slice(0, 500)}\n${consoleLog.join("\n")}`);
  });
  await card.getByLabel("Имя пользователя").fill(name);
  await card.getByLabel("Пароль", { exact: true }).fill("password-123");
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await page.locator(`[data-channel="${channel}"] button.row`).click();
  await page.getByRole("button", { name: "Подключиться к голосу" }).click();
  return { page, id: reply.user.id };
}

async function expectRelayedCall(members: Member[]): Promise<void> {
  for (const m of members) {
    await expect(m.page.getByTestId("voice-status"))
      .toHaveText("Голос подключён · через ретранслятор", { timeout: 40_000 })
      .catch((e: unknown) => {
        throw new Error(`${String(e)}\n${consoleLog.join("\n")}`);
      });
    const routes = await iceRoutes(m.page);
    expect(routes.length).toBeGreaterThan(0);
    for (const route of routes) expect(route).toMatchObject({ policy: "relay", local: "relay" });
  }
  const [a, b] = members as [Member, Member];
  for (const [listener, speaker, hz] of [[a, b, 880], [b, a, 440]] as const) {
    await expect
      .poll(async () => {
        const h = await hear(listener.page, speaker.id);
        return h.levelDb > -40 && Math.abs(h.peakHz - hz) < 30 ? "ok" : `${h.levelDb.toFixed(1)} dB at ${Math.round(h.peakHz)} Hz`;
      }, { timeout: 20_000, intervals: [200] })
      .toBe("ok");
  }
}

test("with the relay network mode both members connect through the TURN relay and hear each other", async () => {
  const channel = await newChannel("relay");
  const members = [await join("relay", 440, channel), await join("relay", 880, channel)];
  await expectRelayedCall(members);
});

/** Policy routing rules that refuse the browser's network one of LiveKit's ports (namespace only). */
class Blocks {
  private readonly rules: string[][] = [];
  private readonly base = Number(new URL(server.livekitUrl).port);

  /**
   * `offset` from LiveKit's port: 1 = ICE over TCP, 2 = RTC over UDP, 3 = the TURN relay (serve.sh).
   * UDP is refused to the browser's address only (its sockets are bound to it; the relay reaches
   * LiveKit from loopback), TCP to everyone (the browser's TCP sockets leave from loopback, and the
   * relay does not use TCP).
   */
  add(protocol: "tcp" | "udp", offset: number): string[] {
    const from = protocol === "udp" ? ["from", browserAddress!] : [];
    const rule = ["pref", "10", ...from, "ipproto", protocol, "dport", String(this.base + offset), "prohibit"];
    execFileSync("ip", ["rule", "add", ...rule], { stdio: "pipe" });
    this.rules.push(rule);
    return rule;
  }

  remove(rule: string[]): void {
    execFileSync("ip", ["rule", "del", ...rule], { stdio: "pipe" });
    this.rules.splice(this.rules.indexOf(rule), 1);
  }

  clear(): void {
    for (const rule of this.rules.slice()) this.remove(rule);
  }
}

test("with the auto network mode a failed connection is retried through the relay", async () => {
  test.skip(!browserAddress, "needs the network namespace of scripts/in-netns.sh");
  // LiveKit offers its relay in every connection, so the first attempt fails only when the relay is
  // out of reach too: the member starts with no path at all, and the relay comes back once the client
  // has given up on its first attempt and says so. The second member (relay mode) joins after that.
  const channel = await newChannel("fallback");
  const blocks = new Blocks();
  try {
    blocks.add("tcp", 1);
    blocks.add("udp", 2);
    const relay = blocks.add("udp", 3);
    const anna = await join("auto", 440, channel);
    await expect(anna.page.getByRole("status").filter({ hasText: "Прямое соединение не удалось, пробую через ретранслятор…" }))
      .toBeVisible({ timeout: 40_000 });
    blocks.remove(relay);
    await expect(anna.page.getByTestId("voice-status")).toHaveText("Голос подключён · через ретранслятор", { timeout: 40_000 });
    const oleg = await join("relay", 880, channel);
    await expectRelayedCall([anna, oleg]);
  } finally {
    blocks.clear();
  }
});
