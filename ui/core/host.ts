// The only way the UI reaches the desktop host. Outside the host (a plain browser) `isHost` is false
// and every call rejects.
//
//   isHost: boolean
//   invoke<T>(command, args?) → Promise<T>       JSON answer, or ArrayBuffer for byte answers
//   listen<T>(event, handler) → Promise<unlisten> host → page events
//
// Transport: each call is an XMLHttpRequest POST to the page's own origin under the host's IPC path
// (the command percent-encoded in the path, the arguments as percent-encoded JSON in the "Kelvra-Args"
// header). The host tells the answer's kind by its content type: JSON, raw bytes (delivered as an
// ArrayBuffer, never base64), or the error string the promise rejects with. The host knows which
// window is calling from its own record of the page, so nothing here names the caller.
// Host events arrive through the small bridge object the host puts into every page.

export type HostArgs = Record<string, unknown>;
export type Unlisten = () => void;

// Events the host itself emits about windows (payload `WindowEvent`).
export const WINDOW_CREATED = "window://created";
export const WINDOW_CREATION_ERROR = "window://creation-error";
export const WINDOW_DESTROYED = "window://destroyed";
export interface WindowEvent {
  label: string;
  error?: string;
}

interface PageBridge {
  readonly ipc: string;
  onEvent: ((event: string, payload: unknown) => void) | null;
  drain(): void;
}

const ARGS_HEADER = "Kelvra-Args";
const ERROR_TYPE = "text/x-kelvra-error";
const BYTES_TYPE = "application/octet-stream";

function findBridge(): PageBridge | null {
  const candidate: unknown = (globalThis as { __KELVRA_BRIDGE__?: unknown }).__KELVRA_BRIDGE__;
  if (typeof candidate !== "object" || candidate === null) return null;
  const bridge = candidate as Partial<PageBridge>;
  if (typeof bridge.ipc !== "string" || typeof bridge.drain !== "function") return null;
  return bridge as PageBridge;
}

const bridge = findBridge();

export const isHost: boolean = bridge !== null;

function offline(command: string): string {
  return `Нет связи с программой: ${command}`;
}

export type Settled<T> = { ok: true; value: T } | { ok: false; error: string };

// Turns the host's answer (content type + body) into the promise's outcome.
export function decodeAnswer<T>(contentType: string | null, body: ArrayBuffer): Settled<T> {
  const type = (contentType ?? "").split(";")[0]!.trim().toLowerCase();
  if (type === BYTES_TYPE) return { ok: true, value: body as T };
  const text = new TextDecoder().decode(body);
  if (type === ERROR_TYPE) return { ok: false, error: text };
  try {
    return { ok: true, value: JSON.parse(text) as T };
  } catch {
    return { ok: false, error: `Неверный ответ программы: ${text.slice(0, 80)}` };
  }
}

// A byte answer as an ArrayBuffer, whether it came raw or as a JSON array of numbers (0..255).
// Anything else gives null.
export function toArrayBuffer(answer: unknown): ArrayBuffer | null {
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) {
    const view = answer as ArrayBufferView;
    return new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice().buffer;
  }
  if (!Array.isArray(answer)) return null;
  const out = new Uint8Array(answer.length);
  for (let i = 0; i < answer.length; i++) {
    const n: unknown = answer[i];
    if (typeof n !== "number" || !Number.isInteger(n) || n < 0 || n > 255) return null;
    out[i] = n;
  }
  return out.buffer;
}

export function invoke<T = unknown>(command: string, args: HostArgs = {}): Promise<T> {
  if (bridge === null) return Promise.reject(offline(command));
  let argsText: string;
  try {
    argsText = JSON.stringify(args);
  } catch (e) {
    return Promise.reject(`Неверные аргументы ${command}: ${String(e)}`);
  }
  const ipc = bridge.ipc;
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", ipc + encodeURIComponent(command), true);
    xhr.responseType = "arraybuffer";
    xhr.setRequestHeader(ARGS_HEADER, encodeURIComponent(argsText));
    xhr.onload = () => {
      const body = xhr.response instanceof ArrayBuffer ? xhr.response : new ArrayBuffer(0);
      const settled = decodeAnswer<T>(xhr.getResponseHeader("Content-Type"), body);
      if (settled.ok) resolve(settled.value);
      else reject(settled.error);
    };
    xhr.onerror = () => reject(offline(command));
    xhr.onabort = () => reject(offline(command));
    xhr.send();
  });
}

// Page-side fan-out: the host delivers each event once per window; every handler here gets it.
type Handler = (payload: unknown) => void;
interface Subscription {
  handlers: Set<Handler>;
  id: Promise<number | null>;
}
const subscriptions = new Map<string, Subscription>();

if (bridge !== null) {
  bridge.onEvent = (event, payload) => {
    const sub = subscriptions.get(event);
    if (!sub) return;
    for (const handler of [...sub.handlers]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`host event ${event}:`, e);
      }
    }
  };
  bridge.drain();
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (bridge === null) return Promise.resolve(() => {});
  const h = handler as Handler;
  let sub = subscriptions.get(event);
  if (!sub) {
    const id = invoke<number>("event:listen", { event }).then(
      (n) => n,
      (e: unknown) => {
        subscriptions.delete(event);
        throw e;
      },
    );
    sub = { handlers: new Set(), id };
    subscriptions.set(event, sub);
  }
  const current = sub;
  current.handlers.add(h);
  return current.id.then(() => {
    let done = false;
    return () => {
      if (done) return;
      done = true;
      current.handlers.delete(h);
      if (current.handlers.size > 0 || subscriptions.get(event) !== current) return;
      subscriptions.delete(event);
      void current.id.then((id) => (id === null ? undefined : invoke("event:unlisten", { id }))).catch(() => {});
    };
  });
}
