// What a request to join a channel's voice means given the call's current state, and the one-slot
// queue of requests made while a join or switch is under way.

export type JoinDecision = "none" | "same" | "queue" | "switch" | "fresh";

export interface JoinState {
  channelId: string | null;
  pendingChannelId: string | null;
  switching: boolean;
  /** The call state is "connecting". */
  connecting: boolean;
  /** The call state is "connected" or "reconnecting". */
  connected: boolean;
}

export function joinDecision(requested: string | null | undefined, s: JoinState): JoinDecision {
  if (!requested) return "none";
  if (s.switching || s.connecting) {
    const target = s.pendingChannelId ?? s.channelId;
    return requested === target ? "same" : "queue";
  }
  if (s.connected) return requested === s.channelId ? "same" : "switch";
  return "fresh";
}

/** Holds at most one channel: a later request replaces an earlier one. */
export class JoinQueue {
  private slot: string | null = null;

  get queued(): string | null {
    return this.slot;
  }

  put(channelId: string): void {
    this.slot = channelId;
  }

  take(): string | null {
    const id = this.slot;
    this.slot = null;
    return id;
  }

  clear(): void {
    this.slot = null;
  }
}
