// The composer's emoji picker: what it inserts and the recently used emoji, while it stays open.
import { test, expect } from "../../fixtures";

test("a chosen emoji goes into the text and to the front of «Недавние» at once, the picker staying open", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `недавние-${Date.now() % 1_000_000}`;
  expect((await serverApi.call("POST", "/api/channels", { name }, adminToken)).status).toBe(200);
  const member = await newUser("emoji");
  const page = await openApp();
  await signIn(page, member);
  await page.locator(`[data-channel="${name}"] button.row`).click();

  await page.getByRole("button", { name: "Эмодзи", exact: true }).click();
  const picker = page.getByRole("dialog", { name: "Эмодзи" });
  const recent = picker.getByRole("group", { name: "Недавние" });
  const faces = picker.getByRole("group", { name: "Смайлы" });
  await expect(faces).toBeVisible();
  await expect(recent).toHaveCount(0);

  for (const [emoji, shown] of [
    ["😀", ["😀"]],
    ["😂", ["😂", "😀"]],
    ["😀", ["😀", "😂"]],
  ] as const) {
    await faces.getByRole("button", { name: emoji, exact: true }).click();
    await expect(recent.getByRole("button")).toHaveText([...shown]);
  }
  await expect(picker).toBeVisible();
  await expect(page.getByRole("textbox", { name: "Сообщение" })).toHaveValue("😀😂😀");
});
