// Things that travel over the realtime connection: reactions, channel changes, reconnecting after the
// server went away, and an administrator ending a session.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;

async function channel(api: ServerApi, token: string, name: string): Promise<string> {
  const r = await api.call<{ id: string }>("POST", "/api/channels", { name }, token);
  expect(r.status).toBe(200);
  return r.body.id;
}

const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

async function open(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member, newContext = false) {
  const page = await openApp({ newContext });
  await signIn(page, m);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  return page;
}

test("reactions echo once, name who reacted, and roll back on 429", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = unique("реакции");
  const cid = await channel(serverApi, adminToken, name);
  await serverApi.call("POST", `/api/channels/${cid}/messages`, { body: "оцените" }, adminToken);
  const anna = await newUser("anna");
  const oleg = await newUser("oleg");
  const a = await open(openApp, signIn, anna);
  const o = await open(openApp, signIn, oleg, true);
  for (const p of [a, o]) await row(p, name).click();

  const msg = (p: Page) => p.locator("[data-message-id]").filter({ hasText: "оцените" });
  await msg(a).hover();
  await msg(a).getByRole("button", { name: "Добавить реакцию" }).click();
  await a.getByRole("toolbar", { name: "Реакции" }).getByRole("button", { name: "Реакция 👍" }).click();
  const chipA = msg(a).getByRole("button", { name: /^Реакция 👍, / });
  const chipO = msg(o).getByRole("button", { name: /^Реакция 👍, / });
  await expect(chipA).toHaveAccessibleName("Реакция 👍, 1");
  await expect(chipA).toHaveAttribute("title", "Вы");
  await expect(chipO).toHaveAccessibleName("Реакция 👍, 1");
  await expect(chipO).toHaveAttribute("title", anna.username);

  // The other member joins in: both see two, each named from their side.
  await chipO.click();
  await expect(chipO).toHaveAccessibleName("Реакция 👍, 2");
  await expect(chipO).toHaveAttribute("title", `Вы и ${anna.username}`);
  await expect(chipA).toHaveAccessibleName("Реакция 👍, 2");
  await expect(chipA).toHaveAttribute("title", `Вы и ${oleg.username}`);

  // A refused removal comes back and says why; the echo of the first reaction never doubled it.
  await a.route("**/reactions/**", (route) =>
    route.fulfill({ status: 429, contentType: "application/json", body: JSON.stringify({ error: "rate_limited", message: "Слишком часто" }) }),
  );
  await chipA.click();
  await expect(a.getByText("Слишком часто")).toBeVisible();
  await expect(chipA).toHaveAccessibleName("Реакция 👍, 2");
  await expect(chipA).toHaveAttribute("aria-pressed", "true");
  await a.unroute("**/reactions/**");

  // Removing the last one removes the chip everywhere.
  await chipA.click();
  await expect(chipO).toHaveAccessibleName("Реакция 👍, 1");
  await chipO.click();
  await expect(msg(a).getByRole("button", { name: /^Реакция 👍/ })).toHaveCount(0);
  await expect(msg(o).getByRole("button", { name: /^Реакция 👍/ })).toHaveCount(0);
});

test("creating, renaming and deleting channels propagate to the other member", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  await channel(serverApi, adminToken, unique("первый"));
  const anna = await newUser("anna");
  const oleg = await newUser("oleg");
  const a = await open(openApp, signIn, anna);
  const o = await open(openApp, signIn, oleg, true);

  const name = unique("новый");
  await a.getByRole("button", { name: "Создать канал" }).click();
  const dialog = a.getByRole("dialog", { name: "Новый канал" });
  await dialog.getByLabel("Название").fill(name);
  await dialog.getByRole("button", { name: "Создать" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(a.locator("header")).toContainText(name);
  await expect(row(o, name)).toBeVisible();
  await row(o, name).click();

  // Renaming in place: blanks around and runs inside collapse to single spaces.
  await row(a, name).click({ button: "right" });
  await a.getByRole("menuitem", { name: "Переименовать" }).click();
  const input = a.getByLabel("Название канала");
  await expect(input).toBeFocused();
  await input.fill(`   ${name}   два  `);
  await input.press("Enter");
  const renamed = `${name} два`;
  await expect(row(a, renamed)).toBeVisible();
  await expect(row(o, renamed)).toBeVisible();
  await expect(o.locator("header")).toContainText(renamed);

  // Escape cancels without renaming.
  await row(a, renamed).click({ button: "right" });
  await a.getByRole("menuitem", { name: "Переименовать" }).click();
  await a.getByLabel("Название канала").fill("не то");
  await a.getByLabel("Название канала").press("Escape");
  await expect(row(a, renamed)).toBeVisible();

  // Deleting asks first; the other member, who had it open, lands on the first remaining channel.
  await row(a, renamed).click({ button: "right" });
  await a.getByRole("menuitem", { name: "Удалить" }).click();
  const confirm = a.getByRole("alertdialog");
  await expect(confirm).toContainText(`Удалить канал «${renamed}» вместе с историей сообщений?`);
  await confirm.getByRole("button", { name: "Удалить" }).click();
  await expect(row(a, renamed)).toHaveCount(0);
  await expect(row(o, renamed)).toHaveCount(0);
  await expect(o.locator("header")).not.toContainText(renamed);
  await expect(o.locator("[data-channel] button.row[aria-current=page]")).toHaveCount(1);
});

test("after the server restarts the client reconnects and resynchronises", async ({ stack, serverApi, newUser, openApp, signIn }) => {
  test.setTimeout(120_000);
  const token0 = await serverApi.adminToken("admin-test-password");
  const name = unique("связь");
  const cid = await channel(serverApi, token0, name);
  const member = await newUser("net");
  const page = await open(openApp, signIn, member);
  await row(page, name).click();

  await stack.server.stop();
  const dot = page.getByTestId("realtime-dot");
  await expect(dot).toHaveAttribute("title", "Нет связи с сервером");
  await expect(page.getByText("Переподключение…")).toBeVisible();
  await page.waitForTimeout(3500); // a few failed attempts, so the back-off has grown

  await stack.server.restart();
  const token = await serverApi.adminToken("admin-test-password");
  await serverApi.call("POST", `/api/channels/${cid}/messages`, { body: "пока вас не было" }, token);
  await expect(dot).toHaveAttribute("title", "На связи", { timeout: 30_000 });
  await expect(page.getByText("Переподключение…")).toHaveCount(0);
  await expect(page.getByTestId("message-list").getByText("пока вас не было")).toHaveCount(1);
});

test("disabling a member signs them out with «Сессия завершена администратором»", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const member = await newUser("kicked");
  const page = await open(openApp, signIn, member);
  const users = await serverApi.call<{ users: { id: string; username: string }[] }>("GET", "/api/users", undefined, adminToken);
  const id = users.body.users.find((u) => u.username === member.username)!.id;
  const r = await serverApi.call("PATCH", `/api/admin/users/${id}`, { disabled: true }, adminToken);
  expect(r.status).toBe(200);
  await expect(page.getByText("Сессия завершена администратором")).toBeVisible();
  await expect(page.getByTestId("sign-in")).toBeVisible();
});
