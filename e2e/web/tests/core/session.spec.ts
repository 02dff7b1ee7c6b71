// The session ending under the user: a password changed on another device, a start without the
// server, and what the sign-in screen and the forms say on their own.
import type { Page } from "@playwright/test";
import { test, expect } from "../../fixtures";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;
const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

test("a password changed on another device signs out here once, and the unsent text comes back", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = unique("черновик");
  expect((await serverApi.call("POST", "/api/channels", { name }, adminToken)).status).toBe(200);
  const member = await newUser("moved");
  const page = await openApp();
  await signIn(page, member);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  await row(page, name).click();
  const draft = "недописанное сообщение";
  await page.getByRole("textbox", { name: "Сообщение" }).fill(draft);

  // The other device: its own sign-in, then the password change.
  const other = await openApp({ newContext: true });
  await signIn(other, member);
  await other.getByRole("button", { name: "Настройки", exact: true }).click();
  const form = other.getByTestId("password-form");
  await form.getByLabel("Текущий пароль").fill(member.password);
  await form.getByLabel("Новый пароль", { exact: true }).fill("new-password-456");
  await form.getByLabel("Повторите новый пароль").fill("new-password-456");
  let refreshes = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/api/auth/refresh")) refreshes++;
  });
  await form.getByRole("button", { name: "Сменить пароль" }).click();
  await expect(other.getByText("Пароль изменён")).toBeVisible();

  const card = page.getByTestId("sign-in");
  await expect(card).toBeVisible({ timeout: 15_000 });
  await expect(card.getByRole("alert")).toHaveText("Сессия завершена. Войдите снова.");
  // One refused refresh ended it (no reconnect loop), and the dead token is gone.
  expect(refreshes).toBeLessThanOrEqual(2);
  expect(await page.evaluate(() => sessionStorage.getItem("kelvra.dev.refresh"))).toBeNull();

  await signIn(page, { username: member.username, password: "new-password-456" });
  await expect(card).toHaveCount(0);
  await row(page, name).click();
  await expect(page.getByRole("textbox", { name: "Сообщение" })).toHaveValue(draft);
});

test("a start while the server is down keeps the session and enters once the server is back", async ({ stack, newUser, openApp, signIn }) => {
  test.setTimeout(120_000);
  const member = await newUser("late");
  const page = await openApp();
  await signIn(page, member);
  await stack.server.stop();
  await page.reload();
  const card = page.getByTestId("sign-in");
  await expect(card.getByText("Нет связи с сервером. Проверьте интернет.")).toBeVisible();
  await stack.server.restart();
  await expect(page.getByTestId("main-layout")).toBeVisible({ timeout: 45_000 });
  await expect(page.getByTestId("me-bar")).toContainText(member.username);
});

test("while the client is offline nobody is shown online; the header says it reconnects", async ({ stack, newUser, openApp, signIn }) => {
  test.setTimeout(120_000);
  const member = await newUser("dots");
  const page = await openApp();
  await signIn(page, member);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  await expect(page.getByText(/^В сети — \d+$/)).toBeVisible();
  await stack.server.stop();
  await expect(page.getByText("Переподключение…")).toBeVisible();
  await expect(page.getByText("Нет связи с сервером — кто в сети, неизвестно")).toBeVisible();
  await expect(page.getByText(/^В сети — /)).toHaveCount(0);
  await expect(page.locator(`[data-member="${member.username}"][data-presence="unknown"]`)).toHaveCount(1);
  await stack.server.restart();
  await expect(page.getByText(/^В сети — \d+$/)).toBeVisible({ timeout: 45_000 });
});

test("the sign-in screen does not scroll at the default window size", async ({ openApp }) => {
  const page = await openApp();
  const screen = page.getByTestId("sign-in").locator("..");
  await expect(page.getByTestId("sign-in")).toBeVisible();
  const overflow = await screen.evaluate((el) => ({ x: el.scrollWidth - el.clientWidth, y: el.scrollHeight - el.clientHeight }));
  expect(overflow).toEqual({ x: 0, y: 0 });
  const doc = await page.evaluate(() => ({ x: document.documentElement.scrollWidth, y: document.documentElement.scrollHeight }));
  expect(doc).toEqual({ x: 1280, y: 800 });
});

test("form checks speak Russian instead of the browser's bubble", async ({ newUser, openApp, signIn }) => {
  const page = await openApp();
  const card = page.getByTestId("sign-in");
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(card.getByRole("alert")).toHaveText("Заполните поле «Имя пользователя»");
  await expect(card.getByLabel("Имя пользователя")).toBeFocused();

  const member = await newUser("short");
  await signIn(page, member);
  await page.getByRole("button", { name: "Настройки", exact: true }).click();
  const form = page.getByTestId("password-form");
  await form.getByLabel("Текущий пароль").fill(member.password);
  await form.getByLabel("Новый пароль", { exact: true }).fill("1234567");
  await form.getByLabel("Повторите новый пароль").fill("1234567");
  await form.getByRole("button", { name: "Сменить пароль" }).click();
  await expect(form.getByRole("alert")).toHaveText("«Новый пароль» — не меньше 8 символов");
  await expect(form.getByLabel("Новый пароль", { exact: true })).toBeFocused();

  const sent: string[] = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/auth/password")) sent.push(r.url());
  });
  await form.getByLabel("Новый пароль", { exact: true }).fill("password-456");
  await form.getByLabel("Повторите новый пароль").fill("password-457");
  await form.getByRole("button", { name: "Сменить пароль" }).click();
  await expect(form.getByRole("alert")).toHaveText("Новые пароли не совпадают");
  expect(sent).toEqual([]);
});
