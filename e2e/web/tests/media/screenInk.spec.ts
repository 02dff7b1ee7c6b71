// Drawing on a shared screen through the real LiveKit server. Anna shares a screen (a canvas track
// published the way the screen pump does), Boris and Vera watch it. Drawing is forbidden until Anna
// allows it; then Boris draws a green stroke with the mouse, Vera sees it on her ink layer at the same
// place of the picture, Anna's share pill names Boris, and the stroke fades out. When Anna forbids
// drawing again Boris is disarmed and locked, and even a message sent around the UI is dropped by Vera.
import { test, expect, type Browser, type Page } from "@playwright/test";
import { ServerApi } from "../../fixtures/serverApi";
import { ADMIN_PASSWORD, startUi, type UiServer } from "../../fixtures/stack";
import { launchWithMicrophone, startVoiceServer, toneWav, type VoiceServer } from "../../fixtures/voiceStack";
import { joinVoice, publishCanvasScreen, signedInMember, type CallMember } from "../../fixtures/callMembers";

test.describe.configure({ mode: "serial", timeout: 240_000 });

let server: VoiceServer;
let ui: UiServer;
let browser: Browser | undefined;

test.beforeAll(async () => {
  test.setTimeout(600_000);
  [server, ui] = await Promise.all([startVoiceServer(), startUi()]);
});

test.afterAll(async () => {
  await browser?.close();
  await Promise.all([ui?.stop(), server?.stop()]);
});

const GREEN = [0x00, 0xc8, 0x53];
const STAGE_VIDEO = '[data-testid="stage-main"] video';
const STAGE_INK = '[data-testid="stage-main"] canvas[data-ink-layer]';

/** Client coordinates of a point given as fractions of the picture shown on the stage. */
function picturePoint(page: Page, fx: number, fy: number): Promise<{ x: number; y: number }> {
  return page.evaluate(
    async ([sel, x, y]) => {
      const { contentRect } = await import("/media/ink/letterbox.ts" as string);
      const canvas = document.querySelector<HTMLCanvasElement>(sel)!;
      const video = canvas.parentElement!.querySelector("video")!;
      const box = canvas.getBoundingClientRect();
      const r = contentRect(box.width, box.height, video.videoWidth, video.videoHeight) as { x: number; y: number; width: number; height: number };
      return { x: box.left + r.x + r.width * x, y: box.top + r.y + r.height * y };
    },
    [STAGE_INK, fx, fy] as const,
  );
}

/** The most opaque pixel of the stage's ink layer within 4 CSS pixels of a picture point. */
function inkPixel(page: Page, fx: number, fy: number): Promise<number[]> {
  return page.evaluate(
    async ([sel, x, y]) => {
      const { contentRect } = await import("/media/ink/letterbox.ts" as string);
      const canvas = document.querySelector<HTMLCanvasElement>(sel);
      const video = canvas?.parentElement?.querySelector("video");
      if (!canvas || !video) return [0, 0, 0, 0];
      const r = contentRect(canvas.clientWidth, canvas.clientHeight, video.videoWidth, video.videoHeight) as { x: number; y: number; width: number; height: number };
      const scale = canvas.width / canvas.clientWidth;
      const px = Math.round((r.x + r.width * x) * scale);
      const py = Math.round((r.y + r.height * y) * scale);
      const d = Math.round(4 * scale);
      const data = canvas.getContext("2d")!.getImageData(px - d, py - d, 2 * d + 1, 2 * d + 1).data;
      let best = [0, 0, 0, 0];
      for (let i = 0; i < data.length; i += 4) if (data[i + 3]! > best[3]!) best = [data[i]!, data[i + 1]!, data[i + 2]!, data[i + 3]!];
      return best;
    },
    [STAGE_INK, fx, fy] as const,
  );
}

const isGreen = (p: number[]): boolean => p[3]! > 200 && p.slice(0, 3).every((v, i) => Math.abs(v - GREEN[i]!) < 40);

function pictureShown(page: Page): Promise<number> {
  return page.evaluate((sel) => document.querySelector<HTMLVideoElement>(sel)?.videoWidth ?? 0, STAGE_VIDEO);
}

function drawButton(page: Page) {
  return page.getByTestId("stage-main").getByTestId("draw-button");
}

/** Anna's own draw button: allow or forbid through the prompt. */
async function setDrawing(anna: CallMember, allow: boolean): Promise<void> {
  const main = anna.page.getByTestId("stage-main");
  await main.hover();
  await expect(drawButton(anna.page)).toHaveAttribute("title", allow ? "Разрешить рисование" : "Запретить рисование");
  await drawButton(anna.page).click();
  const prompt = anna.page.getByRole("alertdialog", { name: allow ? "Разрешить рисовать на вашем экране?" : "Запретить рисовать на экране?" });
  await prompt.getByRole("button", { name: allow ? "Разрешить" : "Запретить" }).click();
  await expect(prompt).toHaveCount(0);
}

test("a viewer's stroke reaches the others over the shared screen, names the drawer to the sharer, fades, and obeys the lock", async ({}, testInfo) => {
  const api = new ServerApi(server.url);
  const admin = await api.adminToken(ADMIN_PASSWORD);
  const channel = `доска-${Date.now() % 100000}`;
  expect((await api.call("POST", "/api/channels", { name: channel }, admin)).status).toBe(200);
  browser = await launchWithMicrophone(toneWav(440));
  const urls = { server: server.url, ui: ui.url };
  const anna = await signedInMember(browser, api, admin, urls, "anna");
  const boris = await signedInMember(browser, api, admin, urls, "boris");
  const vera = await signedInMember(browser, api, admin, urls, "vera");
  for (const m of [anna, boris, vera]) await joinVoice(m, channel);

  // Anna's share comes up on every stage by itself.
  await publishCanvasScreen(anna.page, 1);
  const annaMain = anna.page.getByTestId("stage-main");
  await expect(annaMain).toHaveAttribute("data-stream", /.+/, { timeout: 20_000 });
  const key = (await annaMain.getAttribute("data-stream"))!;
  for (const m of [boris, vera]) {
    await expect(m.page.getByTestId("stage-main")).toHaveAttribute("data-stream", key, { timeout: 20_000 });
    await expect.poll(() => pictureShown(m.page), { timeout: 20_000 }).toBeGreaterThan(0);
  }

  // By default nobody may draw: Boris's button is locked with Anna's name and does nothing.
  const lockedTitle = `${anna.name} запретил рисовать на его экране`;
  await boris.page.getByTestId("stage-main").hover();
  await expect(drawButton(boris.page)).toHaveAttribute("title", lockedTitle);
  await expect(drawButton(boris.page)).toHaveAttribute("aria-disabled", "true");
  await drawButton(boris.page).click({ force: true });
  await expect(drawButton(boris.page)).toHaveAttribute("aria-pressed", "false");

  // Anna allows drawing and steps off her own stage (the hint is for when she is not watching).
  await setDrawing(anna, true);
  await annaMain.getByRole("button", { name: "Закрыть" }).click();
  await expect(annaMain).toHaveCount(0);

  // Boris picks green, arms without reconnecting, and draws a vertical stroke a quarter in from the left.
  await expect(drawButton(boris.page)).toHaveAttribute("title", "Рисовать на экране. Правая кнопка — цвет");
  await drawButton(boris.page).click({ button: "right" });
  await boris.page.getByRole("radiogroup", { name: "Цвет линии" }).getByRole("radio", { name: "Зелёный" }).click();
  await drawButton(boris.page).click();
  await expect(drawButton(boris.page)).toHaveAttribute("title", "Закончить рисование. Правая кнопка — цвет");
  const from = await picturePoint(boris.page, 0.25, 0.3);
  const to = await picturePoint(boris.page, 0.25, 0.7);
  await boris.page.mouse.move(from.x, from.y);
  await boris.page.mouse.down();
  await boris.page.mouse.move(to.x, to.y, { steps: 20 });
  await boris.page.mouse.up();
  const drawnAt = Date.now();

  // Vera sees the stroke in green where Boris drew it on the picture, and Anna's share pill names him.
  const hint = anna.page.locator(`[data-share-hint="${key}"]`);
  await Promise.all([
    expect.poll(async () => isGreen(await inkPixel(vera.page, 0.25, 0.5)), { timeout: 10_000 }).toBe(true),
    expect(hint).toHaveText(new RegExp(`^${boris.name} рисует на вашем экране\\s*Открыть$`)),
  ]);
  expect((await inkPixel(vera.page, 0.75, 0.5))[3]).toBe(0);
  await vera.page.screenshot({ path: testInfo.outputPath("ink-viewer.png") });

  // "Открыть" puts Anna's screen back on her stage, and the hint goes.
  await hint.getByRole("button", { name: "Открыть" }).click();
  await expect(annaMain).toHaveAttribute("data-stream", key);
  await expect(hint).toHaveCount(0);

  // The stroke fades out about 3.2 s after its last point.
  await expect.poll(async () => (await inkPixel(vera.page, 0.25, 0.5))[3], { timeout: 10_000, intervals: [100] }).toBe(0);
  const fadedAfter = Date.now() - drawnAt;
  console.log(`stroke gone on the viewer ${fadedAfter} ms after the pointer was released`);
  expect(fadedAfter).toBeGreaterThan(2500);

  // Anna forbids drawing: Boris is disarmed and locked, and his ink layer no longer takes the pointer.
  await setDrawing(anna, false);
  await expect(drawButton(boris.page)).toHaveAttribute("title", lockedTitle);
  await expect(drawButton(boris.page)).toHaveAttribute("aria-pressed", "false");
  await drawButton(boris.page).click({ force: true });
  await expect(drawButton(boris.page)).toHaveAttribute("aria-pressed", "false");
  await expect(boris.page.locator(STAGE_INK)).not.toHaveClass(/capture/);

  // A stroke sent around the UI while the lock holds arrives at Vera and is dropped there.
  await vera.page.evaluate(async () => {
    const { roomController } = await import("/media/room/roomController.svelte.ts" as string);
    const w = window as unknown as { inkArrivals: number };
    w.inkArrivals = 0;
    const room = (roomController as { room: { on(e: string, f: (...a: unknown[]) => void): void } }).room;
    room.on("dataReceived", (_payload, _participant, _kind, topic) => topic === "kelvra.draw" && w.inkArrivals++);
  });
  const sent = await boris.page.evaluate(async (stream) => {
    const { roomController } = await import("/media/room/roomController.svelte.ts" as string);
    const bytes = new TextEncoder().encode(JSON.stringify({ v: 1, s: stream, i: 4 * 4294967296 + 99, p: [2500, 3000, 2500, 7000] }));
    return (roomController as { sendData(t: string, b: Uint8Array, r: boolean): Promise<boolean> }).sendData("kelvra.draw", bytes, true);
  }, key);
  expect(sent).toBe(true);
  await expect.poll(() => vera.page.evaluate(() => (window as unknown as { inkArrivals: number }).inkArrivals)).toBe(1);
  const stored = await vera.page.evaluate(async (stream) => {
    const { ink } = await import("/media/ink/ink.svelte.ts" as string);
    return (ink as { strokesFor(s: string, now: number): unknown[] }).strokesFor(stream, performance.now()).length;
  }, key);
  expect(stored).toBe(0);
  expect((await inkPixel(vera.page, 0.25, 0.5))[3]).toBe(0);
});
