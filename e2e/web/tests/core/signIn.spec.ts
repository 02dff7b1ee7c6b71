import { test, expect, ADMIN_PASSWORD, uniqueName } from "../../fixtures";

test.describe("sign-in and registration", () => {
  test("a member signs in, sees the main layout and signs out again", async ({ openApp, signIn, newUser }) => {
    const member = await newUser();
    const page = await openApp();
    await signIn(page, { username: `  ${member.username} `, password: member.password });
    await expect(page.getByTestId("me-bar")).toContainText(member.username);
    await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", /На связи|Нет связи с сервером/);

    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    await page.getByTestId("settings-window").getByRole("button", { name: "Выйти из аккаунта" }).click();
    await expect(page.getByTestId("sign-in")).toBeVisible();
    expect(await page.evaluate(() => sessionStorage.getItem("kelvra.dev.refresh"))).toBeNull();
  });

  test("a wrong password shows the server's message", async ({ openApp, newUser }) => {
    const member = await newUser();
    const page = await openApp();
    const card = page.getByTestId("sign-in");
    await card.getByLabel("Имя пользователя").fill(member.username);
    await card.getByLabel("Пароль", { exact: true }).fill("not-the-password");
    await card.getByRole("button", { name: "Войти" }).click();
    await expect(card.getByRole("alert")).toHaveText("Неверное имя пользователя или пароль");
    await expect(card.getByRole("button", { name: "Войти" })).toBeEnabled();
  });

  test("registration normalises an invite typed in lower case with a blank and extra characters", async ({ openApp, serverApi, adminToken }) => {
    const code = await serverApi.createInvite(adminToken);
    const typed = `${code.slice(0, 6).toLowerCase()} ${code.slice(6).toLowerCase()}z9`;
    const page = await openApp();
    const card = page.getByTestId("sign-in");
    await card.getByRole("tab", { name: "Регистрация" }).click();
    const invite = card.getByLabel("Инвайт-код");
    await invite.pressSequentially(typed);
    const shown = code.match(/.{4}/g)!.join("-");
    await expect(invite).toHaveValue(shown);

    const username = uniqueName("reg");
    await card.getByLabel("Имя пользователя").fill(username);
    await card.getByLabel("Пароль", { exact: true }).fill("password-123");
    await card.getByLabel("Повторите пароль").fill("password-123");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/auth/register"));
    await card.getByRole("button", { name: "Создать аккаунт" }).click();
    expect((await sent).postDataJSON()).toEqual({ invite_code: shown, username, password: "password-123" });
    await expect(page.getByTestId("main-layout")).toBeVisible();
  });

  test("mismatched passwords send nothing", async ({ openApp }) => {
    const page = await openApp();
    const requests: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/api/auth/")) requests.push(r.url());
    });
    const card = page.getByTestId("sign-in");
    await card.getByRole("tab", { name: "Регистрация" }).click();
    await card.getByLabel("Инвайт-код").fill("ABCDABCDABCDABCD");
    await card.getByLabel("Имя пользователя").fill("someone");
    await card.getByLabel("Пароль", { exact: true }).fill("password-123");
    await card.getByLabel("Повторите пароль").fill("password-124");
    await card.getByRole("button", { name: "Создать аккаунт" }).click();
    await expect(card.getByRole("alert")).toHaveText("Пароли не совпадают");
    expect(requests).toEqual([]);
  });

  test("an administrator-made account goes through the forced change straight into the main layout", async ({ openApp, serverApi, adminToken }) => {
    const username = uniqueName("made");
    const temp = await serverApi.createAccount(adminToken, username);
    const page = await openApp();
    const card = page.getByTestId("sign-in");
    await card.getByLabel("Имя пользователя").fill(username);
    await card.getByLabel("Пароль", { exact: true }).fill(temp);
    await card.getByRole("button", { name: "Войти" }).click();

    const forced = page.getByTestId("forced-change");
    await expect(forced.getByRole("heading", { name: "Придумайте свой пароль" })).toBeVisible();
    await forced.getByLabel("Временный пароль").fill(temp);
    await forced.getByLabel("Новый пароль", { exact: true }).fill("my-own-password");
    await forced.getByLabel("Повторите новый пароль").fill("my-own-password");
    await forced.getByRole("button", { name: "Сменить пароль" }).click();
    await expect(page.getByTestId("main-layout")).toBeVisible();
    await expect(page.getByText("Пароль изменён")).toBeVisible();
    // the new password works, the temporary one no longer does
    await expect(serverApi.login(username, "my-own-password")).resolves.toBeTruthy();
    expect((await serverApi.call("POST", "/api/auth/login", { username, password: temp })).status).toBe(401);
  });

  test("the session survives a reload of the page", async ({ openApp, signIn, newUser }) => {
    const member = await newUser();
    const page = await openApp();
    await signIn(page, member);
    await page.reload();
    await expect(page.getByTestId("main-layout")).toBeVisible();
    await expect(page.getByTestId("me-bar")).toContainText(member.username);
  });

  test("the administrator signs in with the seeded account", async ({ openApp, signIn }) => {
    const page = await openApp();
    await signIn(page, { username: "admin", password: ADMIN_PASSWORD });
  });
});
