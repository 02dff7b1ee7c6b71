// Voice messages recorded with Chromium's fake microphone, sent, and played by the other member.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";

const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

async function open(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member, newContext = false) {
  const page = await openApp({ newContext });
  await signIn(page, m);
  return page;
}

test("a voice message is recorded, sent and played by the other member", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `голос-${Date.now() % 1_000_000}`;
  const r = await serverApi.call<{ id: string }>("POST", "/api/channels", { name }, adminToken);
  expect(r.status).toBe(200);
  const anna = await newUser("anna");
  const oleg = await newUser("oleg");
  const a = await open(openApp, signIn, anna);
  const o = await open(openApp, signIn, oleg, true);
  for (const p of [a, o]) await row(p, name).click();

  // Too short: nothing is sent.
  await a.getByRole("button", { name: "Записать голосовое сообщение" }).click();
  const recorder = a.getByRole("group", { name: "Запись голосового сообщения" });
  // Pressed from inside the page the moment recording starts, so a busy machine cannot make it long.
  await a.evaluate(async () => {
    const send = () => document.querySelector<HTMLButtonElement>('[aria-label="Запись голосового сообщения"] button[aria-label="Отправить"]');
    while (!send() || send()!.disabled) await new Promise((r) => setTimeout(r, 2));
    send()!.click();
  });
  await expect(a.getByText("Слишком короткая запись")).toBeVisible();
  await expect(recorder).toHaveCount(0);

  // A real one: about two seconds of the fake microphone's tone.
  await a.getByRole("button", { name: "Записать голосовое сообщение" }).click();
  await expect(recorder.getByText(/^0:0[2-9]$/)).toBeVisible({ timeout: 10_000 });
  await recorder.getByRole("button", { name: "Отправить" }).click();
  await expect(recorder).toHaveCount(0);
  await expect(a.locator("[data-pending]")).toHaveCount(0, { timeout: 15_000 });

  const msgs = await serverApi.call<Array<{ kind: string; attachment: { id: string; mime: string; duration_ms: number } | null }>>(
    "GET",
    `/api/channels/${r.body.id}/messages?limit=50`,
    undefined,
    adminToken,
  );
  expect(msgs.body).toHaveLength(1);
  expect(msgs.body[0].kind).toBe("voice");
  expect(msgs.body[0].attachment?.mime).toBe("audio/webm");
  expect(msgs.body[0].attachment!.duration_ms).toBeGreaterThanOrEqual(2000);

  // The sender sees the recording's own waveform at once; the other member plays it.
  const playerA = a.locator(`[data-voice="${msgs.body[0].attachment!.id}"]`);
  await expect(playerA).toBeVisible();
  const playerO = o.locator(`[data-voice="${msgs.body[0].attachment!.id}"]`);
  await expect(playerO).toBeVisible();
  await expect(playerO.locator(".times span").last()).toHaveText(/^0:0[2-9]$/);
  // Before it is played the waveform is the pattern derived from the id; once loaded, its outline.
  const heights = () => playerO.locator(".bar").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height).join(","));
  const substitute = await heights();
  await playerO.getByRole("button", { name: "Воспроизвести" }).click();
  await expect(playerO.getByRole("button", { name: "Пауза" })).toBeVisible();
  await expect.poll(heights).not.toBe(substitute);
  await expect(playerO.locator(".times span").first()).toHaveText(/^0:0[1-9]$/, { timeout: 10_000 });
  // Speed cycles 1× → 1.5× → 2× → 1×.
  const speed = playerO.getByRole("button", { name: "Скорость воспроизведения" });
  await speed.click();
  await expect(speed).toHaveText("1.5×");
  await expect(playerO.getByRole("button", { name: "Воспроизвести" })).toBeVisible({ timeout: 10_000 });
  await expect(o.getByText("Ошибка")).toHaveCount(0);

  // A seek made before the sound is loaded applies once it is (on the sender's own copy).
  await playerA.getByRole("slider", { name: "Позиция воспроизведения" }).evaluate((el: HTMLInputElement) => {
    el.value = "1500";
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await expect(playerA.locator(".times span").first()).toHaveText("0:01");
  await playerA.getByRole("button", { name: "Воспроизвести" }).click();
  await expect(playerA.getByRole("button", { name: "Пауза" })).toBeVisible();
  const at = await playerA.locator("audio").evaluate((el: HTMLAudioElement) => el.currentTime);
  expect(at).toBeGreaterThanOrEqual(1.4);
});
