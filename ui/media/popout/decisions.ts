// What each side does with a "hello" or an "ice" message, decided from the negotiation state alone.

/** The main window's view of one pop-out's negotiation. */
export interface MainNegotiation {
  /** Generation being served. */
  helloGen: number;
  /** Generation whose negotiation is running, or null. */
  negotiating: number | null;
  answered: boolean;
  /** Connection state, or null without a connection. */
  connection: RTCPeerConnectionState | null;
  hasLocalDescription: boolean;
}

export type HelloDecision = "negotiate" | "ignore" | "resend";

const DEAD: ReadonlySet<RTCPeerConnectionState> = new Set(["failed", "disconnected", "closed"]);

/**
 * A new generation, a missing or dead connection, or no offer yet → negotiate (unless this very
 * generation is already being negotiated); answered → nothing to do; else the pop-out missed the offer
 * → send it again.
 */
export function helloDecision(s: MainNegotiation, gen: number): HelloDecision {
  const stale = gen !== s.helloGen || s.connection === null || DEAD.has(s.connection) || !s.hasLocalDescription;
  if (stale) return s.negotiating !== null && s.negotiating === gen ? "ignore" : "negotiate";
  return s.answered ? "ignore" : "resend";
}

export type IceDecision = "drop" | "queue" | "add";

/**
 * A candidate of another generation is dropped (on the main side also without a connection); one that
 * arrives before the remote description is queued; else it is added.
 */
export function iceDecision(
  s: { gen: number; hasConnection: boolean; hasRemoteDescription: boolean; queueWithoutConnection: boolean },
  candidateGen: number,
): IceDecision {
  if (candidateGen !== s.gen) return "drop";
  if (!s.hasConnection) return s.queueWithoutConnection ? "queue" : "drop";
  return s.hasRemoteDescription ? "add" : "queue";
}

/** Whether a connection state calls for a new hello from the pop-out. */
export function connectionLost(state: RTCPeerConnectionState): boolean {
  return state === "failed" || state === "disconnected";
}

export const isDeadConnection = (state: RTCPeerConnectionState): boolean => DEAD.has(state);
