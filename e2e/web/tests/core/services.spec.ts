// The UI services, driven through their modules in the page (the dev server shares module instances).
import { test, expect } from "../../fixtures";

test("two confirmation requests in a row: the first resolves false and only the second is shown", async ({ openApp }) => {
  const page = await openApp();
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/core/confirmDialog.svelte.ts");
    const w = window as unknown as Record<string, unknown>;
    w.firstResult = "pending";
    w.secondResult = "pending";
    void confirmDialog.ask({ title: "Первый", message: "раз" }).then((v: boolean) => (w.firstResult = v));
    void confirmDialog.ask({ title: "Второй", message: "два", confirmLabel: "Удалить", danger: true }).then((v: boolean) => (w.secondResult = v));
  });
  const dialog = page.getByRole("alertdialog");
  await expect(dialog).toHaveCount(1);
  await expect(dialog.getByRole("heading")).toHaveText("Второй");
  expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).firstResult)).toBe(false);
  // the confirm button has the focus; Enter confirms
  await expect(dialog.getByRole("button", { name: "Удалить" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(dialog).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).secondResult)).toBe(true);
});

test("a failing action keeps the dialog open with its message; Escape then cancels", async ({ openApp }) => {
  const page = await openApp();
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await page.evaluate(async () => {
    const { confirmDialog } = await import("/core/confirmDialog.svelte.ts");
    const w = window as unknown as Record<string, unknown>;
    w.result = "pending";
    void confirmDialog
      .ask({ title: "Удалить?", message: "m", action: () => Promise.reject(new Error("Нет прав")) })
      .then((v: boolean) => (w.result = v));
  });
  const dialog = page.getByRole("alertdialog");
  await dialog.getByRole("button", { name: "Подтвердить" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Нет прав");
  await expect(dialog.getByRole("button", { name: "Подтвердить" })).toBeFocused();
  expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).result)).toBe("pending");
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).result)).toBe(false);
});

const corners = [
  { name: "bottom-right corner", x: 1275, y: 795, check: "inside-bottom-right" },
  { name: "top-left corner", x: 1, y: 2, check: "inside-top-left" },
] as const;

for (const corner of corners) {
  test(`a context menu opened near the ${corner.name} stays 8 px inside`, async ({ openApp }) => {
    const page = await openApp();
    await expect(page.getByTestId("sign-in")).toBeVisible();
    await page.evaluate(async ([x, y]) => {
      const { contextMenu } = await import("/core/contextMenu.svelte.ts");
      const noop = () => {};
      contextMenu.open({ clientX: x, clientY: y, preventDefault: noop }, [
        { kind: "label", text: "Человек" },
        { kind: "separator" },
        { kind: "action", id: "a", label: "Первое", onClick: noop },
        { kind: "action", id: "b", label: "Второе", onClick: noop, disabled: true },
        { kind: "action", id: "c", label: "Третье", onClick: noop },
      ]);
    }, [corner.x, corner.y] as const);
    const menu = page.getByRole("menu");
    await expect(menu).toBeVisible();
    const box = (await menu.boundingBox())!;
    if (corner.check === "inside-bottom-right") {
      expect(box.x + box.width).toBeCloseTo(1280 - 8, 0);
      expect(box.y + box.height).toBeCloseTo(800 - 8, 0);
      expect(box.x).toBeLessThan(corner.x);
      expect(box.y).toBeLessThan(corner.y);
    } else {
      expect([box.x, box.y]).toEqual([8, 8]);
    }
    // arrows skip the disabled item and wrap around; Escape closes
    await page.keyboard.press("ArrowDown");
    await expect(menu.getByRole("menuitem", { name: "Первое" })).toBeFocused();
    await page.keyboard.press("ArrowDown");
    await expect(menu.getByRole("menuitem", { name: "Третье" })).toBeFocused();
    await page.keyboard.press("ArrowDown");
    await expect(menu.getByRole("menuitem", { name: "Первое" })).toBeFocused();
    await page.keyboard.press("Escape");
    await expect(menu).toHaveCount(0);
  });
}

test("right-clicking the page never opens the native menu", async ({ openApp }) => {
  const page = await openApp();
  await expect(page.getByTestId("sign-in")).toBeVisible();
  const prevented = await page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 20 });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  expect(prevented).toBe(true);
});

test("toasts stack at the bottom-right and a click dismisses one", async ({ openApp }) => {
  const page = await openApp();
  await expect(page.getByTestId("sign-in")).toBeVisible();
  await page.evaluate(async () => {
    const { toasts } = await import("/core/toasts.svelte.ts");
    toasts.info("первое");
    toasts.error("второе");
  });
  const first = page.getByRole("status").filter({ hasText: "первое" });
  const second = page.getByRole("alert").filter({ hasText: "второе" });
  await expect(first).toBeVisible();
  // Measure where the toasts rest, not where their entry transition happens to be.
  for (const toast of [first, second]) {
    await toast.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((an) => an.finished)));
  }
  const a = (await first.boundingBox())!;
  const b = (await second.boundingBox())!;
  expect(b.y).toBeGreaterThan(a.y);
  expect(1280 - (b.x + b.width)).toBeCloseTo(16, 0);
  expect(800 - (b.y + b.height)).toBeCloseTo(16, 0);
  await first.click();
  await expect(first).toHaveCount(0);
  await expect(second).toBeVisible();
});
