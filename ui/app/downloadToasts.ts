// What the host says about a file being saved, as toasts: one when it starts, the share done while
// it runs (each replacing the last), and the end — saved or why not.
import type { Unlisten } from "../core/host";

export type DownloadFailure = "access" | "space" | "network" | "server" | "other";

export interface DownloadEvent {
  id: number;
  name: string;
  received?: number;
  total?: number;
  reason?: DownloadFailure;
}

export type DownloadStage = "started" | "progress" | "finished" | "failed";

export interface DownloadToast {
  kind: "info" | "success" | "error";
  text: string;
}

const FAILURES: Record<DownloadFailure, string> = {
  access: "нет доступа к папке",
  space: "на диске не хватает места",
  network: "соединение прервалось",
  server: "сервер не отдал файл",
  other: "ошибка записи",
};

export function downloadToast(stage: DownloadStage, e: DownloadEvent): DownloadToast | null {
  switch (stage) {
    case "started":
      return { kind: "info", text: `Сохранение «${e.name}»…` };
    case "progress": {
      if (!e.total || e.total <= 0 || e.received === undefined) return { kind: "info", text: `Сохранение «${e.name}»…` };
      const percent = Math.min(100, Math.floor((e.received / e.total) * 100));
      return { kind: "info", text: `Сохранение «${e.name}»: ${percent} %` };
    }
    case "finished":
      return { kind: "success", text: `Файл «${e.name}» сохранён` };
    case "failed":
      return { kind: "error", text: `Не удалось сохранить «${e.name}»: ${FAILURES[e.reason ?? "other"] ?? FAILURES.other}` };
  }
}

export interface ToastSink {
  info(text: string): number;
  success(text: string): number;
  error(text: string): number;
  dismiss(id: number): void;
}

// Shows every download of this window as toasts; the toast of a download in progress is replaced by
// its next one.
export async function followDownloads(
  listen: (event: string, handler: (payload: DownloadEvent) => void) => Promise<Unlisten>,
  toasts: ToastSink,
): Promise<Unlisten> {
  const shown = new Map<number, number>();
  const stages: DownloadStage[] = ["started", "progress", "finished", "failed"];
  const unlisteners = await Promise.all(
    stages.map((stage) =>
      listen(`download://${stage}`, (e) => {
        const toast = downloadToast(stage, e);
        if (!toast) return;
        const previous = shown.get(e.id);
        if (previous !== undefined) toasts.dismiss(previous);
        const id = toasts[toast.kind](toast.text);
        if (stage === "finished" || stage === "failed") shown.delete(e.id);
        else shown.set(e.id, id);
      }),
    ),
  );
  return () => unlisteners.forEach((u) => u());
}
