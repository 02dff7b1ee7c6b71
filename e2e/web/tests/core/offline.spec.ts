import { test, expect } from "../../fixtures";

test("with the server stopped, sign-in says there is no connection and start-up shows the offline line", async ({ stack, openApp, signIn, newUser }) => {
  const member = await newUser("off");
  const page = await openApp();
  await signIn(page, member);
  await stack.server.stop();
  try {
    // start-up with a stored session while the server is gone
    await page.reload();
    const card = page.getByTestId("sign-in");
    await expect(card.getByText("Нет связи с сервером. Проверьте интернет.")).toBeVisible();
    // the stored refresh token stays for the next start
    expect(await page.evaluate(() => sessionStorage.getItem("kelvra.dev.refresh"))).not.toBeNull();

    await card.getByLabel("Имя пользователя").fill(member.username);
    await card.getByLabel("Пароль", { exact: true }).fill(member.password);
    await card.getByRole("button", { name: "Войти" }).click();
    await expect(card.getByRole("alert")).toHaveText("Нет связи с сервером");
  } finally {
    await stack.server.restart();
  }
  // once the server is back, the stored session is restored at the next start
  await page.reload();
  await expect(page.getByTestId("main-layout")).toBeVisible();
});
