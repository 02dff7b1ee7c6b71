// Desktop notifications for new messages: the host's notification service inside the desktop host, the
// web Notification API in a plain browser. Switched by the "notifications" setting; never fails.
import { invoke, isHost } from "./host";
import { settingsStore } from "./settingsStore.svelte";

export const NOTIFY_BODY_MAX = 200;

interface NotificationBackend {
  isGranted(): Promise<boolean>;
  request(): Promise<string>;
  show(title: string, body: string): Promise<void>;
  /**
   * A refusal that can end by itself (no notification service yet, one may start later) is asked
   * again once this long has passed; without it a refusal is kept for the life of the page.
   */
  recheckMs?: number;
}

/** How often the host asks again whether a notification service has appeared. */
export const SERVICE_RECHECK_MS = 10_000;

const hostBackend: NotificationBackend = {
  async isGranted() {
    return (await invoke<boolean>("notification:is_permission_granted")) === true;
  },
  request() {
    return invoke<string>("notification:request_permission");
  },
  async show(title, body) {
    await invoke("notification:notify", { title, body });
  },
  recheckMs: SERVICE_RECHECK_MS,
};

const webBackend: NotificationBackend = {
  async isGranted() {
    return typeof Notification !== "undefined" && Notification.permission === "granted";
  },
  async request() {
    if (typeof Notification === "undefined") return "denied";
    return Notification.requestPermission();
  },
  async show(title, body) {
    if (typeof Notification !== "undefined") new Notification(title, { body });
  },
};

/** Permission, unknown until first needed, then kept (a refusal that may end, only for a while). */
let permission: Promise<boolean> | null = null;
let refusedAt: number | null = null;

function granted(backend: NotificationBackend): Promise<boolean> {
  if (permission && refusedAt !== null && backend.recheckMs !== undefined && Date.now() - refusedAt >= backend.recheckMs) permission = null;
  permission ??= (async () => {
    let ok = false;
    try {
      ok = (await backend.isGranted()) || (await backend.request()) === "granted";
    } catch {
      ok = false;
    }
    refusedAt = ok ? null : Date.now();
    return ok;
  })();
  return permission;
}

/** The body as shown: its first 200 characters (never splitting a surrogate pair). */
export function notificationBody(body: string): string {
  const chars = Array.from(body);
  return chars.length <= NOTIFY_BODY_MAX ? body : chars.slice(0, NOTIFY_BODY_MAX).join("");
}

export async function notify(title: string, body: string, backend: NotificationBackend = isHost ? hostBackend : webBackend): Promise<void> {
  try {
    if (settingsStore.data.notifications === false) return;
    if (!(await granted(backend))) return;
    await backend.show(title, notificationBody(body));
  } catch {
    // a notification that cannot be shown is dropped
  }
}

/** Forgets the remembered permission (tests only). */
export function forgetNotificationPermission(): void {
  permission = null;
  refusedAt = null;
}

export type { NotificationBackend };
