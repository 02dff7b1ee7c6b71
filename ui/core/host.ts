// The only way the UI reaches the desktop host. Outside the host (a plain browser) `isHost` is false
// and every call rejects.
//
// The transport to the host is filled in by the host bridge work; the exported API below is fixed:
//   isHost: boolean
//   invoke<T>(command, args?) → Promise<T>       JSON answer, or ArrayBuffer for byte answers
//   listen<T>(event, handler) → Promise<unlisten> host → page events

export type HostArgs = Record<string, unknown>;
export type Unlisten = () => void;

export const isHost = false;

export function invoke<T = unknown>(command: string, _args: HostArgs = {}): Promise<T> {
  return Promise.reject(`Нет связи с программой: ${command}`);
}

export function listen<T = unknown>(_event: string, _handler: (payload: T) => void): Promise<Unlisten> {
  return Promise.resolve(() => {});
}
