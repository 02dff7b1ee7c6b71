// Choosing the community server on the sign-in card, in a browser without the test's address preset.
import { test, expect } from "../../fixtures";

test("a malformed or silent address is refused and the old one kept; a live one is kept and used", async ({ browser, stack, newUser }) => {
  const member = await newUser("srv");
  const context = await browser.newContext({ locale: "ru-RU" });
  const page = await context.newPage();
  await page.goto(stack.ui.url);
  const control = page.getByTestId("server-control");
  await expect(control).toContainText("Сервер: 127.0.0.1:8080");

  const tryAddress = async (address: string): Promise<void> => {
    if (!(await control.getByLabel("Адрес сервера").isVisible())) await control.getByRole("button", { name: "Изменить" }).click();
    await control.getByLabel("Адрес сервера").fill(address);
    await control.getByRole("button", { name: "Сохранить" }).click();
  };
  await tryAddress("ftp://example.org");
  await expect(control.getByTestId("server-error")).toHaveText("Адрес должен начинаться с http:// или https://");
  await tryAddress("http://127.0.0.1:1");
  await expect(control.getByTestId("server-error")).toHaveText("Сервер не отвечает. Проверьте адрес и интернет");
  // the UI's own dev server answers, but it is not a community server
  await tryAddress(stack.ui.url);
  await expect(control.getByTestId("server-error")).toHaveText("По этому адресу нет сервера сообщества");
  await control.getByRole("button", { name: "Отмена" }).click();
  await expect(control).toContainText("Сервер: 127.0.0.1:8080");
  expect(await page.evaluate(() => localStorage.getItem("kelvra.apiUrl"))).toBeNull();

  const host = new URL(stack.server.url).host;
  await tryAddress(stack.server.url);
  await expect(control).toContainText(`Сервер: ${host}`);

  await page.reload();
  await expect(page.getByTestId("server-control")).toContainText(`Сервер: ${host}`);
  const card = page.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(member.username);
  await card.getByLabel("Пароль", { exact: true }).fill(member.password);
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(page.getByTestId("main-layout")).toBeVisible();
  await expect(page.getByTestId("realtime-dot")).toHaveClass(/online/);
  await context.close();
});
