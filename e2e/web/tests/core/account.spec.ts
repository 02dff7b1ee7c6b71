import { test, expect } from "../../fixtures";
import type { Page } from "@playwright/test";

/** A PNG made in the page: a wide gradient picture. */
async function makePicture(page: Page, width: number, height: number): Promise<Buffer> {
  const bytes = await page.evaluate(
    async ([w, h]) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext("2d")!;
      const grad = g.createLinearGradient(0, 0, w, h);
      grad.addColorStop(0, "#ff0000");
      grad.addColorStop(1, "#0000ff");
      g.fillStyle = grad;
      g.fillRect(0, 0, w, h);
      const blob = await c.convertToBlob({ type: "image/png" });
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    },
    [width, height] as const,
  );
  return Buffer.from(bytes);
}

test("an avatar is uploaded through the crop dialog and removed again", async ({ openApp, signIn, newUser, serverApi }) => {
  const member = await newUser("pic");
  const page = await openApp();
  await signIn(page, member);
  const token = (await serverApi.login(member.username, member.password)).access_token;
  const me = (await serverApi.login(member.username, member.password)).user;

  await page.getByTestId("me-bar").getByRole("button", { name: member.username }).click();
  const account = page.getByTestId("account-tab");
  await expect(account.getByRole("button", { name: "Удалить" })).toHaveCount(0);
  await account.locator('input[type="file"]').setInputFiles({ name: "wide.png", mimeType: "image/png", buffer: await makePicture(page, 900, 300) });

  const crop = page.getByTestId("avatar-crop");
  await expect(crop.getByLabel("Область кадрирования")).toBeVisible();
  await expect(crop.getByText("100%")).toBeVisible();
  const uploaded = page.waitForResponse((r) => r.url().endsWith("/api/me/avatar") && r.request().method() === "PUT");
  await crop.getByRole("button", { name: "Сохранить" }).click();
  const reply = await uploaded;
  expect(reply.status()).toBe(200);
  expect(reply.request().headers()["content-type"]).toBe("image/png");
  await expect(crop).toHaveCount(0);

  // the server serves the new 512 × 512 picture, and the account tab shows it
  const served = await fetch(`${serverApi.base}/api/users/${me.id}/avatar`, { headers: { Authorization: `Bearer ${token}` } });
  expect(served.status).toBe(200);
  const png = Buffer.from(await served.arrayBuffer());
  expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([512, 512]);
  await expect(account.locator("[data-avatar] img")).toBeVisible();

  await account.getByRole("button", { name: "Удалить" }).click();
  await expect(account.getByRole("button", { name: "Удалить" })).toHaveCount(0);
  await expect(account.locator("[data-avatar] img")).toHaveCount(0);
  const gone = await fetch(`${serverApi.base}/api/users/${me.id}/avatar`, { headers: { Authorization: `Bearer ${token}` } });
  expect(gone.status).toBe(404);
});


const refusals = [
  { name: "a file over 15 MB", file: { name: "huge.png", mimeType: "image/png", size: 15 * 1024 * 1024 + 1 }, toast: "Файл больше 15 МБ" },
  { name: "a file that is not a picture", file: { name: "notes.txt", mimeType: "text/plain", size: 10 }, toast: "Поддерживаются PNG, JPEG, WebP и GIF" },
];

for (const { name, file, toast } of refusals) {
  test(`choosing ${name} is refused before any decoding`, async ({ openApp, signIn, newUser }) => {
    const member = await newUser("ref");
    const page = await openApp();
    await signIn(page, member);
    await page.getByRole("button", { name: "Настройки", exact: true }).click();
    await page
      .getByTestId("account-tab")
      .locator('input[type="file"]')
      .setInputFiles({ name: file.name, mimeType: file.mimeType, buffer: Buffer.alloc(file.size) });
    await expect(page.getByRole("alert").filter({ hasText: toast })).toBeVisible();
    await expect(page.getByTestId("avatar-crop")).toHaveCount(0);
  });
}
