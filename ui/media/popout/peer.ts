// The browser pieces both sides of the relay use: the channel, the local peer connection (no ICE
// servers: the two windows reach each other over host candidates) and the ICE-gathering wait.
import { parseRelayMessage, RELAY_CHANNEL, type RelayCandidate, type RelayMessage } from "./relay";

export const GATHER_WAIT_MS = 1500;

/** The parts of RTCPeerConnection the relay uses. */
export type Peer = Pick<
  RTCPeerConnection,
  | "connectionState"
  | "iceGatheringState"
  | "localDescription"
  | "remoteDescription"
  | "addTrack"
  | "createOffer"
  | "createAnswer"
  | "setLocalDescription"
  | "setRemoteDescription"
  | "addIceCandidate"
  | "addEventListener"
  | "removeEventListener"
  | "close"
>;

export interface RelayChannel {
  post(message: RelayMessage): void;
  close(): void;
}

/** Opens the channel; `onMessage` gets only messages that pass their rule. */
export function openRelayChannel(onMessage: (message: RelayMessage) => void): RelayChannel {
  const channel = new BroadcastChannel(RELAY_CHANNEL);
  channel.onmessage = (event: MessageEvent<unknown>) => {
    const message = parseRelayMessage(event.data);
    if (message) onMessage(message);
  };
  return {
    post: (message) => channel.postMessage(message),
    close: () => channel.close(),
  };
}

export function localPeer(): Peer {
  return new RTCPeerConnection({ iceServers: [] });
}

/** A local candidate as relay fields, or null for the end-of-candidates mark or an empty one. */
export function relayCandidate(candidate: RTCIceCandidate | null): RelayCandidate | null {
  if (!candidate || !candidate.candidate) return null;
  return { candidate: candidate.candidate, sdpMid: candidate.sdpMid ?? null, sdpMLineIndex: candidate.sdpMLineIndex ?? null };
}

/** Resolves when ICE gathering completes, the connection closes, or after `limitMs`. */
export function gatheringDone(pc: Peer, limitMs = GATHER_WAIT_MS): Promise<void> {
  return new Promise((resolve) => {
    const check = (): void => {
      if (pc.iceGatheringState === "complete" || pc.connectionState === "closed") finish();
    };
    const finish = (): void => {
      clearTimeout(timer);
      pc.removeEventListener("icegatheringstatechange", check);
      pc.removeEventListener("connectionstatechange", check);
      resolve();
    };
    const timer = setTimeout(finish, limitMs);
    pc.addEventListener("icegatheringstatechange", check);
    pc.addEventListener("connectionstatechange", check);
    check();
  });
}
