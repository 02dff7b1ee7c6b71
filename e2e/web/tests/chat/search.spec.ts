// The search box: word forms found in every channel, the match marked, and a result far back in a
// channel's history opened at its message.
import { test, expect } from "../../fixtures";

const unique = (prefix: string) => `${prefix}-${Date.now() % 1_000_000}`;

test("a search finds a word form in another channel and opens it at that message, loading its history back to it", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const [far, here] = [unique("архив"), unique("текущий")];
  const farId = (await serverApi.call<{ id: string }>("POST", "/api/channels", { name: far }, adminToken)).body.id;
  await serverApi.call("POST", "/api/channels", { name: here }, adminToken);
  const marker = `zq${Date.now() % 100_000}`;
  const target = (await serverApi.call<{ id: number }>("POST", `/api/channels/${farId}/messages`, { body: `Завтра демонстрация экрана ${marker}` }, adminToken)).body.id;
  // Three pages of later messages: the found one is not in the channel's latest page.
  for (let i = 0; i < 130; i++) await serverApi.call("POST", `/api/channels/${farId}/messages`, { body: `болтовня ${i}` }, adminToken);

  const member = await newUser("seeker");
  const page = await openApp();
  await signIn(page, member);
  await page.locator(`[data-channel="${here}"] button.row`).click();

  const box = page.getByRole("searchbox", { name: "Поиск по сообщениям" });
  await box.fill(`демонстрации ${marker}`);
  const results = page.getByTestId("search-results");
  const hit = results.locator(`[data-search-hit="${target}"]`);
  await expect(hit).toContainText(`#${far}`);
  await expect(hit.locator("mark")).toHaveText(["демонстрация", marker]);
  await box.fill(`кошки ${marker}`);
  await expect(results).toContainText("Ничего не найдено");

  await box.fill(`демонстрация ${marker}`);
  await results.locator(`[data-search-hit="${target}"]`).click();
  await expect(page.getByRole("log", { name: `Чат ${far}` })).toBeVisible();
  const row = page.locator(`[data-message-id="${target}"]`);
  await expect(row).toBeInViewport();
  await expect(row).toHaveClass(/flash/);
});
