// Dialogs: the first field takes the focus, Enter on "Отмена" cancels, and a name cut at its limit says so.
import type { Page } from "@playwright/test";
import { test, expect, ADMIN_PASSWORD } from "../../fixtures";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;
const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

test("«Новый канал» opens with its name field focused, and a name cut at 32 characters says so", async ({ newUser, openApp, signIn }) => {
  const member = await newUser("focus");
  const page = await openApp();
  await signIn(page, member);
  await page.getByRole("button", { name: "Создать канал" }).click();
  const dialog = page.getByRole("dialog", { name: "Новый канал" });
  const field = dialog.getByLabel("Название");
  await expect(field).toBeFocused();
  await page.keyboard.type("я".repeat(40));
  await expect(field).toHaveValue("я".repeat(32));
  await expect(dialog.getByText("Не больше 32 символов")).toBeVisible();
  await field.fill(unique("фокус"));
  await expect(dialog.getByText("Не больше 32 символов")).toHaveCount(0);
  const name = await field.inputValue();
  await page.keyboard.press("Enter");
  await expect(dialog).toHaveCount(0);
  await expect(row(page, name)).toHaveAttribute("aria-current", "page");
});

test("Enter on a focused «Отмена» or close button of «Удалить канал» cancels; on «Удалить» it deletes", async ({ serverApi, adminToken, openApp, signIn }) => {
  const name = unique("отмена");
  expect((await serverApi.call("POST", "/api/channels", { name }, adminToken)).status).toBe(200);
  const page = await openApp();
  await signIn(page, { username: "admin", password: ADMIN_PASSWORD });
  const confirm = page.getByRole("alertdialog", { name: "Удалить канал" });
  for (const button of ["Отмена", "Закрыть"]) {
    await row(page, name).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Удалить" }).click();
    await expect(confirm.getByRole("button", { name: "Удалить" })).toBeFocused();
    await confirm.getByRole("button", { name: button }).focus();
    await page.keyboard.press("Enter");
    await expect(confirm).toHaveCount(0);
    await expect(row(page, name)).toHaveCount(1);
  }
  await row(page, name).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Удалить" }).click();
  await page.keyboard.press("Enter");
  await expect(row(page, name)).toHaveCount(0);
});
