// Editing and deleting messages between two members and an administrator, seen live on every side.
import type { Page } from "@playwright/test";
import { ADMIN_PASSWORD, test, expect, type Member } from "../../fixtures";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;
const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);
const msg = (page: Page, text: string) => page.locator("[data-message-id]").filter({ hasText: text });

async function open(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member, channel: string, newContext = true) {
  const page = await openApp({ newContext });
  await signIn(page, m);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  await row(page, channel).click();
  return page;
}

async function send(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.fill(text);
  await box.press("Enter");
  await expect(msg(page, text)).toBeVisible();
}

test("members edit and delete their own messages, an administrator deletes anyone's, and everyone sees it live", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = unique("правки");
  expect((await serverApi.call("POST", "/api/channels", { name }, adminToken)).status).toBe(200);
  const [anna, oleg] = [await newUser("anna"), await newUser("oleg")];
  const a = await open(openApp, signIn, anna, name, false);
  const o = await open(openApp, signIn, oleg, name);
  const boss = await open(openApp, signIn, { username: "admin", password: ADMIN_PASSWORD }, name);

  await send(a, "превед всем");
  await send(a, "второе сообщение");
  await send(o, "сообщение олега");

  // Up in the empty composer edits Anna's last message; Enter saves it, Oleg sees the new text marked.
  await a.getByRole("textbox", { name: "Сообщение" }).press("ArrowUp");
  const editor = a.getByRole("textbox", { name: "Изменить сообщение" });
  await expect(editor).toHaveValue("второе сообщение");
  await editor.fill("второе, исправленное");
  await editor.press("Enter");
  await expect(editor).toHaveCount(0);
  for (const p of [a, o]) {
    await expect(msg(p, "второе, исправленное")).toContainText("изменено");
    await expect(msg(p, "второе сообщение")).toHaveCount(0);
  }

  // Esc gives an edit up without a change; the context menu offers editing too.
  await msg(a, "превед всем").click({ button: "right" });
  await a.getByRole("menuitem", { name: "Изменить" }).click();
  await a.getByRole("textbox", { name: "Изменить сообщение" }).fill("не сохранится");
  await a.getByRole("textbox", { name: "Изменить сообщение" }).press("Escape");
  await expect(msg(a, "превед всем")).not.toContainText("изменено");

  // Oleg is offered nothing for Anna's message.
  await msg(o, "превед всем").click({ button: "right" });
  await expect(o.getByRole("menu")).toHaveCount(0);

  // Anna deletes her first message: it goes for everyone.
  await msg(a, "превед всем").click({ button: "right" });
  await a.getByRole("menuitem", { name: "Удалить" }).click();
  const ask = a.getByRole("alertdialog", { name: "Удалить сообщение?" });
  await ask.getByRole("button", { name: "Удалить" }).click();
  for (const p of [a, o, boss]) await expect(msg(p, "превед всем")).toHaveCount(0);

  // The administrator deletes Oleg's message; the menu names whose it is and offers no edit.
  await msg(boss, "сообщение олега").click({ button: "right" });
  await expect(boss.getByRole("menuitem", { name: "Изменить" })).toHaveCount(0);
  await boss.getByRole("menuitem", { name: "Удалить" }).click();
  const bossAsk = boss.getByRole("alertdialog", { name: "Удалить сообщение?" });
  await expect(bossAsk).toContainText(oleg.username);
  await bossAsk.getByRole("button", { name: "Удалить" }).click();
  for (const p of [a, o, boss]) await expect(msg(p, "сообщение олега")).toHaveCount(0);

  // After a reload the history shows the edit and none of the deleted messages.
  await o.reload();
  await row(o, name).click();
  await expect(msg(o, "второе, исправленное")).toContainText("изменено");
  await expect(o.locator("[data-message-id]")).toHaveCount(1);
});
