// Text written while the server is away waits as "ожидает отправки" and goes out by itself, in order and
// once; a long paste is offered as several messages instead of being cut.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;
const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

async function setUp(serverApi: ServerApi, adminToken: string, newUser: () => Promise<Member>, openApp: () => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>) {
  const name = unique("почта");
  const r = await serverApi.call<{ id: string }>("POST", "/api/channels", { name }, adminToken);
  const member = await newUser();
  const page = await openApp();
  await signIn(page, member);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  await row(page, name).click();
  return { page, cid: r.body.id, member };
}

async function type(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.fill(text);
  await box.press("Enter");
}

async function bodies(serverApi: ServerApi, cid: string, token: string): Promise<string[]> {
  const r = await serverApi.call<Array<{ body: string }>>("GET", `/api/channels/${cid}/messages`, undefined, token);
  return r.body.map((m) => m.body);
}

test("messages written while the server is away wait, can be cancelled, and go out in order once it is back", async ({ stack, serverApi, adminToken, newUser, openApp, signIn }) => {
  test.setTimeout(120_000);
  const { page, cid } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await stack.server.stop();
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "Нет связи с сервером");

  for (const text of ["первое без связи", "лишнее", "второе без связи"]) await type(page, text);
  const waiting = page.locator('[data-outbox="waiting"]');
  await expect(waiting).toHaveCount(3);
  await expect(waiting.first()).toContainText("ожидает отправки");
  await waiting.filter({ hasText: "лишнее" }).getByRole("button", { name: "Отменить" }).click();
  await expect(waiting).toHaveCount(2);

  await stack.server.restart();
  const list = page.getByTestId("message-list");
  await expect(list.locator("[data-message-id]").filter({ hasText: "второе без связи" })).toHaveCount(1, { timeout: 30_000 });
  await expect(page.locator("[data-outbox]")).toHaveCount(0);
  const token = await serverApi.adminToken("admin-test-password");
  expect(await bodies(serverApi, cid, token)).toEqual(["первое без связи", "второе без связи"]);
});

test("a message whose answer was lost is retried under its key and posted once", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, cid } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  // The first try reaches the server, its answer never reaches the page.
  let lost = false;
  await page.route(`**/api/channels/${cid}/messages`, async (route) => {
    if (route.request().method() !== "POST" || lost) return route.continue();
    lost = true;
    await route.fetch();
    await route.abort("connectionreset");
  });
  await type(page, "ровно один раз");
  await expect(page.getByTestId("message-list").locator("[data-message-id]").filter({ hasText: "ровно один раз" })).toHaveCount(1);
  await expect(page.locator("[data-outbox]")).toHaveCount(0);
  expect(lost).toBe(true);
  expect(await bodies(serverApi, cid, adminToken)).toEqual(["ровно один раз"]);
});

test("a paste longer than one message is offered as several messages, and nothing of it is lost", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, cid } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  const long = Array.from({ length: 700 }, (_, i) => `слово${i}`).join(" ");
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.focus();
  await page.evaluate((text) => {
    const data = new DataTransfer();
    data.setData("text/plain", text);
    document.activeElement!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, long);
  const offer = page.getByRole("alertdialog", { name: "Слишком длинный текст" });
  await expect(offer).toContainText(`Текст длиннее 4000 символов (${Array.from(long).length}). Отправить его 2 сообщениями?`);
  await expect(box).toHaveValue("");
  await offer.getByRole("button", { name: "Отправить частями" }).click();
  await expect(page.getByTestId("message-list").locator("[data-message-id]")).toHaveCount(2);
  const sent = await bodies(serverApi, cid, adminToken);
  expect(sent.join(" ")).toBe(long);
});
