// The administration tab against the real server: invites, accounts, and what they do to other people.
import { test, expect, uniqueName, ADMIN_PASSWORD } from "../../fixtures";
import type { BrowserContext, Page } from "@playwright/test";

const ADMIN = { username: "admin", password: ADMIN_PASSWORD };

async function openAdminTab(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Настройки", exact: true }).click();
  await page.getByTestId("settings-window").getByRole("button", { name: "Админ" }).click();
  await expect(page.getByTestId("admin-tab")).toBeVisible();
}

function accountRow(page: Page, username: string) {
  return page.locator(`[data-testid="account-row"][data-username="${username}"]`);
}

async function grantClipboard(context: BrowserContext, origin: string): Promise<void> {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
}

test("an invite made in the tab lets a second person register, and then shows who used it", async ({ openApp, signIn, stack, context }) => {
  await grantClipboard(context, stack.ui.url);
  const admin = await openApp();
  await signIn(admin, ADMIN);
  await openAdminTab(admin);
  const invites = admin.getByTestId("admin-invites");
  await expect(invites.getByLabel("Срок действия")).toHaveValue("48");
  await invites.getByLabel("Срок действия").selectOption({ label: "1 день" });
  await invites.getByLabel("Заметка").fill("для гостя");
  await invites.getByRole("button", { name: "Создать" }).click();

  const box = admin.getByTestId("invite-code");
  await expect(box).toContainText("Показывается один раз");
  await box.getByRole("button", { name: "Копировать" }).click();
  await expect(admin.getByText("Скопировано")).toBeVisible();
  const code = await admin.evaluate(() => navigator.clipboard.readText());
  expect(code).toMatch(/^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
  await expect(invites.getByLabel("Заметка")).toHaveValue("");
  const row = invites.getByTestId("invite-row").filter({ hasText: "для гостя" });
  await expect(row).toContainText("действует до ");
  await expect(row.getByRole("button", { name: "Отозвать" })).toBeVisible();

  const guestName = uniqueName("guest");
  const guest = await openApp({ newContext: true });
  const card = guest.getByTestId("sign-in");
  await card.getByRole("tab", { name: "Регистрация" }).click();
  await card.getByLabel("Инвайт-код").fill(code);
  await card.getByLabel("Имя пользователя").fill(guestName);
  await card.getByLabel("Пароль", { exact: true }).fill("guest-password");
  await card.getByLabel("Повторите пароль").fill("guest-password");
  await card.getByRole("button", { name: "Создать аккаунт" }).click();
  await expect(guest.getByTestId("main-layout")).toBeVisible();

  // The open list follows at once: the invite reads used, and cannot be revoked any more.
  const used = admin.getByTestId("invite-row").filter({ hasText: "для гостя" });
  await expect(used).toContainText(`использован: ${guestName}`);
  await expect(used.getByRole("button", { name: "Отозвать" })).toHaveCount(0);
  // the code box is not kept when the tab is shown again
  await admin.getByTestId("settings-window").getByRole("button", { name: "Видео" }).click();
  await admin.getByTestId("settings-window").getByRole("button", { name: "Админ" }).click();
  await expect(admin.getByTestId("invite-code")).toHaveCount(0);
});

test("an unused invite is revoked", async ({ openApp, signIn }) => {
  const admin = await openApp();
  await signIn(admin, ADMIN);
  await openAdminTab(admin);
  const invites = admin.getByTestId("admin-invites");
  const note = uniqueName("revoke");
  await invites.getByLabel("Заметка").fill(note);
  await invites.getByRole("button", { name: "Создать" }).click();
  const row = invites.getByTestId("invite-row").filter({ hasText: note });
  await row.getByRole("button", { name: "Отозвать" }).click();
  await expect(row).toHaveCount(0);
});

test("a made account signs in with its temporary password and must change it", async ({ openApp, signIn, stack, context }) => {
  await grantClipboard(context, stack.ui.url);
  const admin = await openApp();
  await signIn(admin, ADMIN);
  await openAdminTab(admin);
  const accounts = admin.getByTestId("admin-accounts");
  const name = uniqueName("made");
  await accounts.getByPlaceholder("Имя нового пользователя").fill(name);
  await accounts.getByRole("button", { name: "Создать" }).click();
  const box = admin.getByTestId("new-account-password");
  await expect(box).toContainText(`Временный пароль · ${name}`);
  await box.getByRole("button", { name: "Копировать" }).click();
  const temp = await admin.evaluate(() => navigator.clipboard.readText());
  expect(temp.length).toBeGreaterThan(7);
  await expect(accounts.getByPlaceholder("Имя нового пользователя")).toHaveValue("");
  await expect(accountRow(admin, name)).toBeVisible();

  const made = await openApp({ newContext: true });
  const card = made.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(name);
  await card.getByLabel("Пароль", { exact: true }).fill(temp);
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(made.getByTestId("forced-change").getByRole("heading", { name: "Придумайте свой пароль" })).toBeVisible();
});

test("accounts are listed in Russian order with their marks; only members can be disabled or reset", async ({ openApp, signIn, newUser }) => {
  const late = await newUser("Яков");
  const early = await newUser("алла");
  const admin = await openApp();
  await signIn(admin, ADMIN);
  await openAdminTab(admin);
  const names = await admin.getByTestId("account-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-username")));
  expect(names.indexOf(early.username)).toBeLessThan(names.indexOf(late.username));
  const adminRow = accountRow(admin, "admin");
  await expect(adminRow).toContainText("admin · админ");
  await expect(adminRow.getByRole("button")).toHaveCount(1);
  await expect(adminRow.getByRole("button", { name: "Переименовать admin" })).toBeVisible();
});

test("a rename shows up for everyone at once; a bad name is refused before sending", async ({ openApp, signIn, newUser }) => {
  const member = await newUser("ren");
  const admin = await openApp();
  await signIn(admin, ADMIN);
  const other = await openApp({ newContext: true });
  await signIn(other, member);
  await openAdminTab(admin);

  const sent: string[] = [];
  admin.on("request", (r) => {
    if (r.method() === "PATCH") sent.push(r.url());
  });
  await accountRow(admin, member.username).getByRole("button", { name: `Переименовать ${member.username}` }).click();
  const input = admin.getByLabel("Новое имя пользователя");
  await expect(input).toBeFocused();
  await input.fill("ab");
  await input.press("Enter");
  await expect(admin.getByText("Имя пользователя: от 3 до 24 символов")).toBeVisible();
  await input.fill("два слова");
  await input.press("Enter");
  await expect(admin.getByText("Имя пользователя может содержать буквы, цифры и символы _ . -")).toBeVisible();
  expect(sent).toEqual([]);
  // Escape leaves without sending, the settings window stays open
  await input.press("Escape");
  await expect(input).toHaveCount(0);
  await expect(admin.getByTestId("settings-window")).toBeVisible();
  expect(sent).toEqual([]);

  const renamed = uniqueName("new");
  await accountRow(admin, member.username).getByRole("button", { name: `Переименовать ${member.username}` }).click();
  await admin.getByLabel("Новое имя пользователя").fill(renamed);
  await admin.getByLabel("Новое имя пользователя").press("Enter");
  await expect(admin.getByText(`Имя изменено: «${renamed}»`)).toBeVisible();
  await expect(accountRow(admin, renamed)).toBeVisible();
  await expect(other.getByTestId("me-bar")).toContainText(renamed);
  // The member is told at once the name they now sign in with.
  await expect(other.getByText(`Администратор изменил ваше имя. Теперь вы входите как «${renamed}».`)).toBeVisible();

  // The renamed row stays where it was while the tab is open, and takes its sorted place when shown again.
  const names = () => admin.getByTestId("account-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-username")));
  const before = await names();
  const at = before.indexOf(renamed);
  expect(at).toBeGreaterThanOrEqual(0);
  await accountRow(admin, renamed).getByRole("button", { name: `Переименовать ${renamed}` }).click();
  await admin.getByLabel("Новое имя пользователя").fill(`zz${renamed}`.slice(0, 24));
  await admin.getByLabel("Новое имя пользователя").press("Enter");
  const last = `zz${renamed}`.slice(0, 24);
  await expect(accountRow(admin, last)).toBeVisible();
  expect((await names()).indexOf(last)).toBe(at);
  await admin.getByTestId("settings-window").getByRole("button", { name: "Аккаунт" }).click();
  await admin.getByTestId("settings-window").getByRole("button", { name: "Админ" }).click();
  await expect(accountRow(admin, last)).toBeVisible();
  const resorted = await names();
  expect(resorted).toEqual([...resorted].sort((x, y) => new Intl.Collator("ru", { sensitivity: "base" }).compare(x!, y!)));

  // Signing in with the old name says that it changed, without telling the new one.
  const third = await openApp({ newContext: true });
  const card = third.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(member.username);
  await card.getByLabel("Пароль", { exact: true }).fill(member.password);
  await card.getByRole("button", { name: "Войти" }).click();
  await expect(third.getByTestId("sign-in")).toContainText("Имя пользователя было изменено администратором. Узнайте новое имя у администратора.");
  await expect(third.getByTestId("sign-in")).not.toContainText(last);
});

test("disabling a member ends their open session; enabling brings the row back", async ({ openApp, signIn, newUser }) => {
  const member = await newUser("off");
  const admin = await openApp();
  await signIn(admin, ADMIN);
  const other = await openApp({ newContext: true });
  await signIn(other, member);
  await openAdminTab(admin);

  // One slip does nothing: disabling asks first, and cancelling sends nothing.
  const row = accountRow(admin, member.username);
  await row.getByRole("button", { name: "Отключить" }).click();
  const dialog = admin.getByRole("alertdialog");
  await expect(dialog.getByRole("heading", { name: "Отключить аккаунт" })).toBeVisible();
  await expect(dialog).toContainText(`Отключить пользователя ${member.username}?`);
  await dialog.getByRole("button", { name: "Отмена" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(row).not.toContainText("отключён");
  await expect(other.getByTestId("main-layout")).toBeVisible();
  await row.getByRole("button", { name: "Отключить" }).click();
  await admin.getByRole("alertdialog").getByRole("button", { name: "Отключить" }).click();
  await expect(row).toContainText(`${member.username} · отключён`);
  await expect(row).toHaveClass(/dimmed/);
  await expect(other.getByTestId("sign-in")).toBeVisible();

  await row.getByRole("button", { name: "Включить" }).click();
  await expect(row).not.toContainText("отключён");
  await expect(row).not.toHaveClass(/dimmed/);
});

test("a password reset asks first, ends the session, and the old password stops working", async ({ openApp, signIn, newUser, serverApi }) => {
  const member = await newUser("reset");
  const admin = await openApp();
  await signIn(admin, ADMIN);
  const other = await openApp({ newContext: true });
  await signIn(other, member);
  await openAdminTab(admin);

  const row = accountRow(admin, member.username);
  await row.getByRole("button", { name: "Сбросить пароль" }).click();
  const dialog = admin.getByRole("alertdialog");
  await expect(dialog.getByRole("heading", { name: "Сбросить пароль" })).toBeVisible();
  await expect(dialog).toContainText(`Сбросить пароль пользователю ${member.username}? Он будет отключён от всех устройств.`);
  // cancelling sends nothing
  await dialog.getByRole("button", { name: "Отмена" }).click();
  await expect(serverApi.login(member.username, member.password)).resolves.toBeTruthy();

  await row.getByRole("button", { name: "Сбросить пароль" }).click();
  await admin.getByRole("alertdialog").getByRole("button", { name: "Сбросить" }).click();
  const box = admin.getByTestId("reset-password");
  await expect(box).toContainText(`Временный пароль · ${member.username}`);
  const temp = (await box.getByTestId("reset-password-value").textContent()) ?? "";
  await expect(other.getByTestId("sign-in")).toBeVisible();
  expect((await serverApi.call("POST", "/api/auth/login", { username: member.username, password: member.password })).status).toBe(401);
  expect((await serverApi.login(member.username, temp)).must_change_password).toBe(true);
});

test("a member has no administration tab, and the server refuses their admin calls", async ({ openApp, signIn, newUser, serverApi }) => {
  const member = await newUser("plain");
  const page = await openApp();
  await signIn(page, member);
  await page.getByRole("button", { name: "Настройки", exact: true }).click();
  const window = page.getByTestId("settings-window");
  await expect(window.getByRole("button", { name: "Приложение" })).toBeVisible();
  await expect(window.getByRole("button", { name: "Админ" })).toHaveCount(0);
  // asking for the tab by name opens the account tab
  await page.evaluate(() => document.querySelector<HTMLButtonElement>('[data-tab="admin"]')?.click());
  await expect(page.getByTestId("account-tab")).toBeVisible();

  const token = (await serverApi.login(member.username, member.password)).access_token;
  for (const [method, path, body] of [
    ["GET", "/api/admin/invites", undefined],
    ["POST", "/api/admin/invites", { ttl_hours: 1, note: "" }],
    ["POST", "/api/admin/users", { username: uniqueName("x") }],
  ] as const) {
    expect((await serverApi.call(method, path, body, token)).status).toBe(403);
  }
});

test("a refusal shows the server's words; a server error or a lost connection shows what failed", async ({ openApp, signIn }) => {
  const admin = await openApp();
  await signIn(admin, ADMIN);
  await openAdminTab(admin);
  const invites = admin.getByTestId("admin-invites");
  const accounts = admin.getByTestId("admin-accounts");
  const failing = (path: string, how: "500" | "offline") =>
    admin.route(`**/api${path}`, (route) => {
      if (route.request().method() !== "POST") return route.fallback();
      if (how === "offline") return route.abort("internetdisconnected");
      return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "internal", message: "Внутренняя ошибка сервера" }) });
    });
  const toast = (text: string) => admin.getByRole("alert").filter({ hasText: text });
  const seen = async (text: string) => {
    await expect(toast(text)).toBeVisible();
    await toast(text).click();
    await expect(toast(text)).toHaveCount(0);
  };

  // the real server refusing a taken name
  await accounts.getByPlaceholder("Имя нового пользователя").fill("admin");
  await accounts.getByRole("button", { name: "Создать" }).click();
  await seen("Имя пользователя уже занято");

  for (const how of ["500", "offline"] as const) {
    await failing("/admin/invites", how);
    await invites.getByRole("button", { name: "Создать" }).click();
    await seen("Не удалось создать инвайт");
    await failing("/admin/users", how);
    await accounts.getByRole("button", { name: "Создать" }).click();
    await seen("Не удалось создать аккаунт");
    await admin.unrouteAll();
  }
});
