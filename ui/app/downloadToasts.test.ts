import { describe, expect, test } from "vitest";
import { downloadToast, followDownloads, type DownloadEvent, type DownloadStage } from "./downloadToasts";

describe("downloadToast", () => {
  test.each<[DownloadStage, DownloadEvent, string, string]>([
    ["started", { id: 1, name: "a.png" }, "info", "Сохранение «a.png»…"],
    ["progress", { id: 1, name: "a.png", received: 512, total: 2048 }, "info", "Сохранение «a.png»: 25 %"],
    ["progress", { id: 1, name: "a.png", received: 512, total: -1 }, "info", "Сохранение «a.png»…"],
    ["finished", { id: 1, name: "a.png" }, "success", "Файл «a.png» сохранён"],
    ["failed", { id: 1, name: "a.png", reason: "space" }, "error", "Не удалось сохранить «a.png»: на диске не хватает места"],
    ["failed", { id: 1, name: "a.png", reason: "access" }, "error", "Не удалось сохранить «a.png»: нет доступа к папке"],
    ["failed", { id: 1, name: "a.png" }, "error", "Не удалось сохранить «a.png»: ошибка записи"],
  ])("%s %j", (stage, event, kind, text) => {
    expect(downloadToast(stage, event)).toEqual({ kind, text });
  });
});

test("a download's toasts replace each other until it ends", async () => {
  const handlers = new Map<string, (e: DownloadEvent) => void>();
  const log: string[] = [];
  let next = 1;
  const sink = {
    info: (t: string) => (log.push(`+${next} ${t}`), next++),
    success: (t: string) => (log.push(`+${next} ${t}`), next++),
    error: (t: string) => (log.push(`+${next} ${t}`), next++),
    dismiss: (id: number) => void log.push(`-${id}`),
  };
  await followDownloads(async (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)), sink);
  handlers.get("download://started")!({ id: 7, name: "x.png" });
  handlers.get("download://progress")!({ id: 7, name: "x.png", received: 1, total: 2 });
  handlers.get("download://finished")!({ id: 7, name: "x.png" });
  handlers.get("download://started")!({ id: 8, name: "y.png" });
  expect(log).toEqual(["+1 Сохранение «x.png»…", "-1", "+2 Сохранение «x.png»: 50 %", "-2", "+3 Файл «x.png» сохранён", "+4 Сохранение «y.png»…"]);
});
