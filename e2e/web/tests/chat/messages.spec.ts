// Text chat between two members in two browser contexts against the real reference server.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";

async function createChannel(api: ServerApi, token: string, name: string): Promise<{ id: string }> {
  const r = await api.call<{ id: string }>("POST", "/api/channels", { name }, token);
  if (r.status !== 200 && r.status !== 201) throw new Error(`channel ${name}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}

/** Records what the chat asks of the shared services (cue, notification) while passing it on. */
async function recordServices(page: Page): Promise<void> {
  await page.evaluate(async () => {
    const { setChatUiServices } = await import("/community/uiServices.ts");
    const { toasts } = await import("/core/toasts.svelte.ts");
    const w = window as unknown as { chatCalls: string[] };
    w.chatCalls = [];
    setChatUiServices({
      error: (t: string) => void toasts.error(t),
      info: (t: string) => void toasts.info(t),
      playCue: (n: string) => void w.chatCalls.push(`cue:${n}`),
      notify: (title: string, body: string) => void w.chatCalls.push(`notify:${title}|${body}`),
    });
  });
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { chatCalls: string[] }).chatCalls);

async function setFocused(page: Page, focused: boolean): Promise<void> {
  await page.evaluate((f) => {
    document.hasFocus = () => f;
  }, focused);
}

function channelRow(page: Page, name: string) {
  return page.locator(`[data-channel="${name}"] button.row`);
}

async function signedIn(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member, newContext: boolean) {
  const page = await openApp({ newContext });
  await signIn(page, m);
  return page;
}

test("a message appears live for the other member with unread badge, cue and, unfocused, a notification", async ({
  serverApi,
  adminToken,
  newUser,
  openApp,
  signIn,
}) => {
  const general = await createChannel(serverApi, adminToken, `общий-${Date.now() % 100000}`);
  const other = await createChannel(serverApi, adminToken, `другой-${Date.now() % 100000}`);
  const names = await serverApi.call<{ id: string; name: string }[]>("GET", "/api/channels", undefined, adminToken);
  const generalName = names.body.find((c) => c.id === general.id)!.name;
  const otherName = names.body.find((c) => c.id === other.id)!.name;
  const anna = await newUser("anna");
  const boris = await newUser("boris");
  const a = await signedIn(openApp, signIn, anna, false);
  const b = await signedIn(openApp, signIn, boris, true);
  await recordServices(b);

  await channelRow(a, generalName).click();
  await channelRow(b, otherName).click();
  await expect(b.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");

  // Focused on another channel: badge and cue, no notification.
  await setFocused(b, true);
  const box = a.getByRole("textbox", { name: "Сообщение" });
  await box.fill("привет, Борис");
  await box.press("Enter");
  await expect(a.getByTestId("message-list").getByText("привет, Борис")).toHaveCount(1);
  await expect(box).toHaveValue("");
  await expect(channelRow(b, generalName).locator(".badge")).toHaveText("1");
  expect(await calls(b)).toEqual(["cue:message"]);

  // Unfocused: the notification names the author and the channel.
  await setFocused(b, false);
  await box.fill("второе");
  await box.press("Enter");
  await expect(channelRow(b, generalName).locator(".badge")).toHaveText("2");
  expect(await calls(b)).toEqual(["cue:message", "cue:message", `notify:${anna.username} · ${generalName}|второе`]);

  // Opening the channel shows both messages once and clears the badge.
  await setFocused(b, true);
  await channelRow(b, generalName).click();
  const list = b.getByTestId("message-list");
  await expect(list.getByText("привет, Борис")).toHaveCount(1);
  await expect(list.getByText("второе")).toHaveCount(1);
  await expect(channelRow(b, generalName).locator(".badge")).toHaveCount(0);
  // Shift+Enter makes a new line instead of sending.
  const bbox = b.getByRole("textbox", { name: "Сообщение" });
  await bbox.fill("строка 1");
  await bbox.press("Shift+Enter");
  await bbox.pressSequentially("строка 2");
  await expect(bbox).toHaveValue("строка 1\nстрока 2");
  await bbox.press("Enter");
  await expect(a.getByTestId("message-list").getByText(/строка 1\s+строка 2/)).toHaveCount(1);
  // The sender sees its own message exactly once even though it came both as reply and as event.
  await expect(b.getByTestId("message-list").getByText(/строка 1\s+строка 2/)).toHaveCount(1);
});

test("a channel of exactly 50 messages shows the paging hint; paging loads an empty page and removes it", async ({
  serverApi,
  adminToken,
  newUser,
  openApp,
  signIn,
}) => {
  const ch = await createChannel(serverApi, adminToken, `история-${Date.now() % 100000}`);
  for (let i = 1; i <= 50; i++) {
    const r = await serverApi.call("POST", `/api/channels/${ch.id}/messages`, { body: `сообщение ${i}` }, adminToken);
    expect(r.status).toBe(200);
  }
  const member = await newUser("pager");
  const page = await signedIn(openApp, signIn, member, false);
  const names = await serverApi.call<{ id: string; name: string }[]>("GET", "/api/channels", undefined, adminToken);
  await channelRow(page, names.body.find((c) => c.id === ch.id)!.name).click();
  const list = page.getByTestId("message-list");
  await expect(list.getByText("сообщение 50", { exact: true })).toBeVisible();
  await expect(list.getByText("Прокрутите вверх, чтобы загрузить ещё")).toHaveCount(1);
  await list.evaluate((el) => (el.scrollTop = 0));
  await expect(list.getByText("Прокрутите вверх, чтобы загрузить ещё")).toHaveCount(0);
  await expect(list.locator("[data-message-id]")).toHaveCount(50);
  // Nothing older: the welcome block does not show either, since there are messages.
  await expect(list.getByText(/Добро пожаловать/)).toHaveCount(0);
});

// At 100 px the first message is at the top of the view; at 0 its day separator is.
for (const top of [100, 0]) test(`paging older history keeps the visible messages in place (scrolled to ${top} px)`, async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const ch = await createChannel(serverApi, adminToken, `якорь-${Date.now() % 100000}`);
  // Most of the older page wraps over several lines, so its rows come out taller than the list guessed
  // before drawing them: the view must stay put once they are measured too.
  const body = (i: number) => (i <= 60 ? `строка ${i}${"\nещё строка".repeat(i % 4)}` : `строка ${i}`);
  for (let i = 1; i <= 120; i++) await serverApi.call("POST", `/api/channels/${ch.id}/messages`, { body: body(i) }, adminToken);
  const member = await newUser("anchor");
  const page = await signedIn(openApp, signIn, member, false);
  const names = await serverApi.call<{ id: string; name: string }[]>("GET", "/api/channels", undefined, adminToken);
  await channelRow(page, names.body.find((c) => c.id === ch.id)!.name).click();
  const list = page.getByTestId("message-list");
  await expect(list.locator("[data-message-id]")).toHaveCount(50);
  // Scroll to just inside the paging zone and note where the text of the topmost loaded message sits
  // (that message loses its day separator and author line once older ones from the same author
  // come in front of it, so its text is what must not move).
  const firstId = await list.locator("[data-message-id]").first().getAttribute("data-message-id");
  const text = list.locator(`[data-message-id="${firstId}"] .text`);
  const before = await text.evaluate((el, top) => {
    const box = el.closest("[data-testid=message-list]") as HTMLElement;
    box.scrollTop = top;
    return el.getBoundingClientRect().top;
  }, top);
  await expect(list.locator(`[data-message-id="${firstId}"] .head`)).toHaveCount(0);
  await expect(list.getByText("строка 65", { exact: true })).toHaveCount(1);
  // Two frames on: the new rows have been measured and the view set after them.
  const after = await text.evaluate(
    (el) => new Promise<number>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(el.getBoundingClientRect().top)))),
  );
  expect(Math.abs(after - before)).toBeLessThanOrEqual(2);
});

test("a message that arrives while the channel's latest page is on its way is kept", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `гонка-${Date.now() % 1_000_000}`;
  // Another channel first, so this one is not opened (and loaded) at sign-in already.
  await serverApi.call("POST", "/api/channels", { name: `${name}-до` }, adminToken);
  const r = await serverApi.call<{ id: string }>("POST", "/api/channels", { name }, adminToken);
  await serverApi.call("POST", `/api/channels/${r.body.id}/messages`, { body: "до страницы" }, adminToken);
  const member = await newUser("race");
  const page = await openApp();
  let markDelivered: () => void = () => {};
  const delivered = new Promise<void>((resolve) => (markDelivered = resolve));
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      if (String(f.payload).includes("после страницы")) markDelivered();
    }),
  );
  await signIn(page, member);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");

  // Hold the page back: it is read from the server before the new message exists and handed to the
  // client only after the message's event has reached it.
  await page.route(`**/api/channels/${r.body.id}/messages?limit=50`, async (route) => {
    const held = await route.fetch();
    await serverApi.call("POST", `/api/channels/${r.body.id}/messages`, { body: "после страницы" }, adminToken);
    await delivered;
    await route.fulfill({ response: held });
  });
  await page.locator(`[data-channel="${name}"] button.row`).click();
  const list = page.getByTestId("message-list");
  await expect(list.getByText("до страницы")).toHaveCount(1);
  await expect(list.getByText("после страницы")).toHaveCount(1);
});
