// The update offer and its installation, without Svelte: the store module wraps this with runes.
// The host's updater answers each command at once and reports through events tagged with the job id
// the page chose ("updater://progress", "updater://done"), so a long download never holds a call.

export interface UpdateHandle {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
}

/**
 * What the host's updater does in this copy of the program ("updater:mode"): "off" — the build has
 * no update server, nothing is checked; "bundle" — checks and installs; "system" — a system package:
 * checks, the system's package manager installs; "manual" — checks, but this copy cannot install.
 */
export type UpdateMode = "off" | "bundle" | "system" | "manual";
const MODES: readonly UpdateMode[] = ["off", "bundle", "system", "manual"];

export interface UpdateState {
  /** null until the host has said (and always outside the host). */
  mode: UpdateMode | null;
  available: string | null;
  installing: boolean;
  progress: number;
  update: UpdateHandle | null;
}

export type CheckResult = "available" | "latest" | "error";

export type ProgressEvent =
  | { id: number; event: "Started"; contentLength: number | null }
  | { id: number; event: "Progress"; chunkLength: number }
  | { id: number; event: "Finished" };

export interface DoneEvent {
  id: number;
  error?: string;
  update?: UpdateHandle | null;
}

export const PROGRESS_EVENT = "updater://progress";
export const DONE_EVENT = "updater://done";
const INSTALL_FAILED = "Не удалось установить обновление";
const RELAUNCH_FAILED = "Обновление установлено, но перезапустить программу не удалось. Перезапустите её вручную";
const CHECK_FAILED = "Не удалось проверить обновления. Попробуйте позже";
const UP_TO_DATE = "Установлена последняя версия";
export const UPDATES_OFF = "В этой сборке обновления выключены: сервер обновлений при сборке не задан";

/** Where the flow's messages go (toasts in the program). */
export interface Notices {
  error(text: string): void;
  info(text: string): void;
}

type Offer = Pick<UpdateState, "available" | "installing" | "progress">;

/** The sidebar button: the offered version, or the download's percentage while installing. */
export function sidebarUpdateLabel(s: Offer): string {
  return s.installing ? `Обновление… ${s.progress}%` : `Доступна версия ${s.available ?? ""}. Обновить`;
}

/** The button of the settings' version row while an update is offered. */
export function settingsUpdateLabel(s: Offer): string {
  return s.installing ? `Установка… ${s.progress}%` : `Обновить до ${s.available ?? ""}`;
}

/** Where the offer cannot be installed by the program itself: what the user is told instead. */
export function updateNotice(s: Pick<UpdateState, "mode" | "available">): string | null {
  if (!s.available) return null;
  if (s.mode === "system") return `Доступна версия ${s.available}. Обновите программу через менеджер пакетов системы`;
  if (s.mode === "manual") return `Доступна версия ${s.available}. Эта копия не обновляется сама: установите новую версию вручную`;
  return null;
}

/** What the flow needs from the host bridge (ui/core/host.ts in the program, a fake in tests). */
export interface HostPort {
  isHost: boolean;
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
}

/** Percentage downloaded: 0 while the size is unknown, else round(downloaded / total × 100), at most 100. */
export class DownloadProgress {
  private total = 0;
  private downloaded = 0;

  /** The new percentage, or null when the event does not change it. */
  apply(e: ProgressEvent): number | null {
    if (e.event === "Started") {
      this.total = typeof e.contentLength === "number" && e.contentLength > 0 ? e.contentLength : 0;
      this.downloaded = 0;
      return 0;
    }
    if (e.event === "Progress") {
      this.downloaded += Math.max(0, e.chunkLength);
      return this.total > 0 ? Math.min(100, Math.round((this.downloaded / this.total) * 100)) : null;
    }
    return null;
  }
}

let nextJobId = 1;

/** Runs one updater command and resolves with its "done" event; rejects with the host's text. */
export async function runUpdaterJob(
  port: HostPort,
  command: string,
  args: Record<string, unknown>,
  onProgress?: (e: ProgressEvent) => void,
): Promise<DoneEvent> {
  const id = nextJobId++;
  let settle!: (e: DoneEvent) => void;
  const done = new Promise<DoneEvent>((resolve) => (settle = resolve));
  // Listeners first: the answer may come right after the call.
  const stopDone = await port.listen<DoneEvent>(DONE_EVENT, (e) => {
    if (e.id === id) settle(e);
  });
  const stopProgress = onProgress
    ? await port.listen<ProgressEvent>(PROGRESS_EVENT, (e) => {
        if (e.id === id) onProgress(e);
      })
    : null;
  try {
    await port.invoke(command, { ...args, id });
    const result = await done;
    if (typeof result.error === "string") throw new Error(result.error);
    return result;
  } finally {
    stopDone();
    stopProgress?.();
  }
}

export class UpdateFlow {
  private modeAsked: Promise<UpdateMode> | null = null;

  constructor(
    private readonly state: UpdateState,
    private readonly port: HostPort,
    private readonly notices: Notices,
  ) {}

  /** Asks the host once; a host that cannot say counts as "off". Outside the host: "off". */
  mode(): Promise<UpdateMode> {
    if (!this.port.isHost) return Promise.resolve("off");
    this.modeAsked ??= this.port.invoke<{ mode?: unknown }>("updater:mode").then(
      (r) => {
        const mode = MODES.find((m) => m === r?.mode) ?? "off";
        this.state.mode = mode;
        return mode;
      },
      () => (this.state.mode = "off"),
    );
    return this.modeAsked;
  }

  async check(): Promise<CheckResult> {
    if (!this.port.isHost) return "latest";
    // A build without an update server checks nothing.
    if ((await this.mode()) === "off") return "latest";
    try {
      const done = await runUpdaterJob(this.port, "updater:check", {});
      const found = done.update ?? null;
      if (!found) return "latest";
      this.state.update = found;
      this.state.available = found.version;
      return "available";
    } catch {
      return "error";
    }
  }

  /** The check the user asked for: says when it failed or found nothing (a found update shows as the offer). */
  async checkAndTell(): Promise<CheckResult> {
    const result = await this.check();
    if (result === "error") this.notices.error(CHECK_FAILED);
    else if (result === "latest") this.notices.info(UP_TO_DATE);
    return result;
  }

  async install(): Promise<void> {
    const update = this.state.update;
    if (!update || this.state.installing || this.state.mode !== "bundle") return;
    this.state.installing = true;
    this.state.progress = 0;
    const progress = new DownloadProgress();
    try {
      await runUpdaterJob(this.port, "updater:download_and_install", { version: update.version }, (e) => {
        const value = progress.apply(e);
        if (value !== null) this.state.progress = value;
      });
    } catch {
      this.state.installing = false;
      this.notices.error(INSTALL_FAILED);
      return;
    }
    try {
      await this.port.invoke("process:relaunch");
    } catch {
      // The new version is in place: nothing is left to offer, only a restart by hand.
      this.state.installing = false;
      this.state.available = null;
      this.state.update = null;
      this.notices.error(RELAUNCH_FAILED);
    }
  }
}
