// The window operations the pop-outs need, over the desktop host's window services. The main window
// acts on pop-out windows by label; a pop-out page acts on its own window only.
import {
  invoke,
  listen,
  WINDOW_CREATED,
  WINDOW_CREATION_ERROR,
  WINDOW_DESTROYED,
  type WindowEvent,
} from "../../core/host";

export const CREATE_TIMEOUT_MS = 8000;

export interface PopoutWindowSpec {
  label: string;
  url: string;
  title: string;
}

/** The main window's hold on pop-out windows. */
export interface WindowShell {
  exists(label: string): Promise<boolean>;
  /** Resolves once the window is created; rejects on a creation error or after 8000 ms without news. */
  create(spec: PopoutWindowSpec): Promise<void>;
  focus(label: string): void;
  close(label: string): void;
  /** Calls `onGone` with the label of every window that goes away. */
  watchDestroyed(onGone: (label: string) => void): void;
}

function labelOf(payload: unknown): string | null {
  const label = (payload as Partial<WindowEvent> | null)?.label;
  return typeof label === "string" ? label : null;
}

interface Waiter {
  resolve(): void;
  reject(error: string): void;
}

/** The host-backed shell; one per main window. */
export function hostWindowShell(): WindowShell {
  const waiters = new Map<string, Waiter>();
  let listening: Promise<unknown> | null = null;
  const settle = (payload: unknown, ok: boolean): void => {
    const label = labelOf(payload);
    const waiter = label === null ? undefined : waiters.get(label);
    if (!waiter || label === null) return;
    waiters.delete(label);
    if (ok) waiter.resolve();
    else waiter.reject((payload as Partial<WindowEvent>).error ?? "окно не создано");
  };
  const listenCreation = (): Promise<unknown> =>
    (listening ??= Promise.all([
      listen(WINDOW_CREATED, (p) => settle(p, true)),
      listen(WINDOW_CREATION_ERROR, (p) => settle(p, false)),
    ]));

  return {
    async exists(label) {
      const labels = await invoke<unknown>("window:list");
      return Array.isArray(labels) && labels.includes(label);
    },
    async create(spec) {
      await listenCreation();
      const done = new Promise<void>((resolve, reject) => {
        const timer = setTimeout(() => {
          if (waiters.get(spec.label) !== waiter) return;
          waiters.delete(spec.label);
          reject("окно не создано вовремя");
        }, CREATE_TIMEOUT_MS);
        const waiter: Waiter = {
          resolve: () => (clearTimeout(timer), resolve()),
          reject: (e) => (clearTimeout(timer), reject(e)),
        };
        waiters.get(spec.label)?.reject("окно создаётся заново");
        waiters.set(spec.label, waiter);
      });
      try {
        await invoke("webview:create", {
          label: spec.label,
          url: spec.url,
          title: spec.title,
          width: 1280,
          height: 720,
          minWidth: 480,
          minHeight: 270,
          resizable: true,
          decorations: true,
          center: true,
          focus: true,
          background: "#07080a",
        });
      } catch (e) {
        waiters.get(spec.label)?.reject(String(e));
      }
      return done;
    },
    focus(label) {
      void invoke("window:set_focus", { label }).catch(() => {});
    },
    close(label) {
      void invoke("window:close", { label }).catch(() => {});
    },
    watchDestroyed(onGone) {
      void listen(WINDOW_DESTROYED, (p) => {
        const label = labelOf(p);
        if (label !== null) onGone(label);
      }).catch(() => {});
    },
  };
}

/** The pop-out page's own window. */
export interface OwnWindow {
  close(): Promise<void>;
  setTitle(title: string): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  setFullscreen(on: boolean): Promise<void>;
  isFullscreen(): Promise<boolean>;
}

export const hostOwnWindow: OwnWindow = {
  close: () => invoke("window:close").then(() => undefined),
  setTitle: (title) => invoke("window:set_title", { title }).then(() => undefined),
  setAlwaysOnTop: (on) => invoke("window:set_always_on_top", { alwaysOnTop: on }).then(() => undefined),
  setFullscreen: (on) => invoke("window:set_fullscreen", { fullscreen: on }).then(() => undefined),
  isFullscreen: () => invoke<unknown>("window:is_fullscreen").then((v) => v === true),
};
