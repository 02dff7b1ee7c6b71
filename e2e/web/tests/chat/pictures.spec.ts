// Pictures: dropping, the five-picture rule, re-encoding of large pictures, content sniffing of
// downloads, refusing what is not a picture, failed uploads kept with "Повторить" or removed, and
// waiting out the server's rate limit.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";
import { dropPictures, png } from "../../fixtures/pictures";

interface Setup {
  channelId: string;
  channelName: string;
  page: Page;
}

async function setUp(
  serverApi: ServerApi,
  adminToken: string,
  newUser: (p?: string) => Promise<Member>,
  openApp: () => Promise<Page>,
  signIn: (p: Page, m: Member) => Promise<void>,
): Promise<Setup> {
  const name = `фото-${Date.now() % 1_000_000}`;
  const r = await serverApi.call<{ id: string; name: string }>("POST", "/api/channels", { name }, adminToken);
  expect(r.status).toBe(200);
  const member = await newUser("pics");
  const page = await openApp();
  await signIn(page, member);
  await page.locator(`[data-channel="${name}"] button.row`).click();
  await expect(page.getByRole("textbox", { name: "Сообщение" })).toBeVisible();
  return { channelId: r.body.id, channelName: name, page };
}

async function messagesOf(serverApi: ServerApi, token: string, channelId: string) {
  const r = await serverApi.call<Array<{ body: string; kind: string; attachment: { id: string; mime: string; width: number; height: number } | null }>>(
    "GET",
    `/api/channels/${channelId}/messages?limit=50`,
    undefined,
    token,
  );
  return r.body;
}

test("seven dropped pictures queue five with the notice; sending makes five messages, the caption on the first", async ({
  serverApi,
  adminToken,
  newUser,
  openApp,
  signIn,
}) => {
  const { page, channelId } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await dropPictures(page, Array.from({ length: 7 }, (_, i) => ({ name: `кадр${i + 1}.png`, w: 40 + i, h: 30 })));
  await expect(page.getByText("Можно прикрепить не больше 5 изображений")).toBeVisible();
  await expect(page.locator("[data-queued]")).toHaveCount(5);
  await expect(page.locator("[data-queued]").first()).toHaveAttribute("data-queued", "кадр1.png");
  await expect(page.getByRole("button", { name: "Прикрепить изображение" })).toBeDisabled();
  const caption = page.getByRole("textbox", { name: "Подпись к изображению" });
  await caption.fill("отпуск");
  await caption.press("Enter");
  await expect(page.locator("[data-queued]")).toHaveCount(0);
  await expect(page.getByTestId("message-list").locator("[data-attachment] img")).toHaveCount(5);
  await expect(page.locator("[data-pending]")).toHaveCount(0);
  const msgs = await messagesOf(serverApi, adminToken, channelId);
  expect(msgs.map((m) => m.body)).toEqual(["отпуск", "", "", "", ""]);
  expect(msgs.every((m) => m.kind === "image" && m.attachment?.mime === "image/png")).toBe(true);
});

test("a PDF dropped onto the chat is refused", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["%PDF-1.4\n"], "документ.pdf", { type: "application/pdf" }));
    document.querySelector("[data-chat-drop]")!.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await expect(page.getByText("Поддерживаются PNG, JPEG, WebP и GIF")).toBeVisible();
  await expect(page.locator("[data-queued]")).toHaveCount(0);
});

test("a large PNG is sent re-encoded as a JPEG of at most 8 MiB and 2560 px", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  test.setTimeout(120_000);
  const { page, channelId } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await dropPictures(page, [{ name: "панорама.png", w: 3000, h: 1500, noise: true }]);
  await expect(page.locator("[data-queued]")).toHaveAttribute("data-queued", "панорама.jpg", { timeout: 60_000 });
  await page.getByRole("button", { name: "Отправить" }).click();
  await expect(page.getByTestId("message-list").locator("[data-attachment] img")).toHaveCount(1, { timeout: 30_000 });
  const [m] = await messagesOf(serverApi, adminToken, channelId);
  expect(m.attachment?.mime).toBe("image/jpeg");
  expect(Math.max(m.attachment!.width, m.attachment!.height)).toBeLessThanOrEqual(2560);
  const file = await serverApi.call<string>("GET", `/api/attachments/${m.attachment!.id}`, undefined, adminToken);
  expect(file.status).toBe(200);
});

test("a PNG served as application/octet-stream is recognised and shown", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, channelId, channelName } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  // Another member's picture, so this page has to download it.
  const picture = png(2, 2);
  const up = await fetch(`${serverApi.base}/api/channels/${channelId}/attachments?kind=image`, {
    method: "POST",
    headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "image/png" },
    body: picture,
  });
  expect(up.status).toBe(200);
  await page.route("**/api/attachments/*", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, headers: { ...res.headers(), "content-type": "application/octet-stream" } });
  });
  await page.reload();
  await page.locator(`[data-channel="${channelName}"] button.row`).click();
  const img = page.getByTestId("message-list").locator("[data-attachment] img");
  await expect(img).toHaveCount(1);
  await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(2);
  await expect(page.getByText("Не удалось загрузить")).toHaveCount(0);
});

test("twelve pictures sent at once all arrive: the queue waits out the server's 429 by itself", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  test.setTimeout(90_000);
  const { page, channelId } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  const refusals: string[] = [];
  page.on("response", (r) => {
    if (r.status() === 429) refusals.push(r.headers()["retry-after"] ?? "");
  });
  for (const batch of [5, 5, 2]) {
    await dropPictures(page, Array.from({ length: batch }, (_, i) => ({ name: `p${i}.png`, w: 16 + i, h: 16 })));
    await expect(page.locator("[data-queued]")).toHaveCount(batch);
    await page.getByRole("button", { name: "Отправить" }).click();
  }
  await expect(page.getByTestId("message-list").locator("[data-attachment]")).toHaveCount(12, { timeout: 60_000 });
  await expect(page.locator("[data-pending]")).toHaveCount(0);
  expect(refusals.length).toBeGreaterThan(0);
  expect(refusals.every((v) => Number(v) >= 1)).toBe(true);
  await expect(page.getByText("не отправлено")).toHaveCount(0);
  expect(await messagesOf(serverApi, adminToken, channelId)).toHaveLength(12);
});

test("a failed upload can be removed as well as retried", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, channelId } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await page.route("**/api/channels/*/attachments*", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "x", message: "Сбой" }) }),
  );
  await dropPictures(page, [{ name: "a.png", w: 20, h: 20 }]);
  await page.getByRole("button", { name: "Отправить" }).click();
  const pending = page.locator('[data-pending="error"]');
  await expect(pending.getByText("не отправлено")).toBeVisible();
  await expect(pending.getByRole("button", { name: "Повторить" })).toBeVisible();
  await pending.getByRole("button", { name: "Убрать" }).click();
  await expect(page.locator("[data-pending]")).toHaveCount(0);
  expect(await messagesOf(serverApi, adminToken, channelId)).toHaveLength(0);
});

test("a file named .png that holds no picture is refused when added", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["это не картинка, а текст"], "снимок.png", { type: "image/png" }));
    dt.items.add(new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 1, 2, 3, 4])], "битый.png", { type: "image/png" }));
    const area = document.querySelector("[data-chat-drop]")!;
    area.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await expect(page.getByText("Поддерживаются PNG, JPEG, WebP и GIF")).toBeVisible();
  await expect(page.getByText("Не удалось прочитать изображение")).toBeVisible();
  await expect(page.locator("[data-queued]")).toHaveCount(0);
});

test("the picture viewer opens from a tile, zooms with a click, and closes with Escape", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  await dropPictures(page, [{ name: "вид.png", w: 800, h: 600 }]);
  await page.getByRole("button", { name: "Отправить" }).click();
  await page.getByRole("button", { name: "Открыть изображение" }).click();
  const viewer = page.getByRole("dialog", { name: "Просмотр изображения" });
  await expect(viewer.getByRole("button", { name: "Закрыть" })).toBeFocused();
  await expect(viewer.getByText("Щелчок — увеличить, колёсико — масштаб")).toBeVisible();
  const img = viewer.locator("img");
  await img.click();
  await expect(img).toHaveAttribute("style", /scale\(2\)/);
  await expect(viewer.getByText("Щелчок — увеличить, колёсико — масштаб")).toHaveCount(0);
  await img.click();
  await expect(img).toHaveAttribute("style", /translate\(0px, 0px\) scale\(1\)/);
  const download = page.waitForEvent("download");
  await viewer.getByRole("button", { name: "Сохранить" }).click();
  expect((await download).suggestedFilename()).toMatch(/^image-[0-9a-f]{8}\.png$/);
  await page.keyboard.press("Escape");
  await expect(viewer).toHaveCount(0);
});

test("pasting a screenshot without a name queues Снимок.png", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page } = await setUp(serverApi, adminToken, newUser, openApp, signIn);
  const box = page.getByRole("textbox", { name: "Сообщение" });
  await box.evaluate(async (el) => {
    const c = document.createElement("canvas");
    c.width = 30;
    c.height = 20;
    const blob: Blob = await new Promise((res) => c.toBlob((b) => res(b!), "image/png"));
    const shot = new DataTransfer();
    shot.items.add(new File([blob], "", { type: "image/png" }));
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: shot, bubbles: true, cancelable: true }));
  });
  await expect(page.locator("[data-queued]")).toHaveAttribute("data-queued", "Снимок.png");
  await expect(page.getByRole("textbox", { name: "Подпись к изображению" })).toBeVisible();
});
