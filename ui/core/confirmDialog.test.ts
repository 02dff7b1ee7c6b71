import { describe, expect, test } from "vitest";
import { confirmDialog } from "./confirmDialog.svelte";

describe("confirmation requests", () => {
  test("a second request resolves the first with false and only the second is shown", async () => {
    const first = confirmDialog.ask({ title: "A", message: "a" });
    const second = confirmDialog.ask({ title: "B", message: "b", confirmLabel: "Удалить", danger: true });
    await expect(first).resolves.toBe(false);
    expect(confirmDialog.current).toMatchObject({ title: "B", confirmLabel: "Удалить", cancelLabel: "Отмена", danger: true });
    void confirmDialog.confirm();
    await expect(second).resolves.toBe(true);
    expect(confirmDialog.current).toBeNull();
  });

  test.each([
    ["an Error with a message", new Error("Нет прав"), "Нет прав"],
    ["an Error without a message", new Error(""), "Не удалось выполнить действие"],
    ["a thrown value that is not an error", 42, "Не удалось выполнить действие"],
  ])("a failing action (%s) keeps the dialog open with its message", async (_n, thrown, shown) => {
    let fail = true;
    const result = confirmDialog.ask({
      title: "T",
      message: "m",
      action: async () => {
        if (fail) throw thrown;
      },
    });
    await confirmDialog.confirm();
    expect(confirmDialog.current?.title).toBe("T");
    expect(confirmDialog.error).toBe(shown);
    expect(confirmDialog.busy).toBe(false);
    fail = false;
    await confirmDialog.confirm();
    await expect(result).resolves.toBe(true);
  });

  test("cancel is ignored while the action runs; the result waits for it", async () => {
    let finish!: () => void;
    const result = confirmDialog.ask({ title: "T", message: "m", action: () => new Promise<void>((r) => (finish = r)) });
    const confirming = confirmDialog.confirm();
    expect(confirmDialog.busy).toBe(true);
    confirmDialog.cancel();
    expect(confirmDialog.current).not.toBeNull();
    finish();
    await confirming;
    await expect(result).resolves.toBe(true);
  });

  test("a request superseded while its action runs resolves false and the late success changes nothing", async () => {
    let finish!: () => void;
    const first = confirmDialog.ask({ title: "A", message: "a", action: () => new Promise<void>((r) => (finish = r)) });
    const confirming = confirmDialog.confirm();
    const second = confirmDialog.ask({ title: "B", message: "b" });
    await expect(first).resolves.toBe(false);
    finish();
    await confirming;
    expect(confirmDialog.current?.title).toBe("B");
    confirmDialog.cancel();
    await expect(second).resolves.toBe(false);
  });
});
