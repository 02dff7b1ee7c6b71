// Who is listed under a channel's voice room and where their status icons come from: the live call
// for the call's own channel, the server's presence and media flags elsewhere.
import type { CallParticipant } from "../room/participants";

export interface RosterInput {
  channelId: string;
  /** Server presence: user ids in this channel's voice room. */
  voiceIds: readonly string[];
  selfId: string | null;
  /** The call's channel while the call is not idle, else null. */
  callChannelId: string | null;
  /** The live participants of the call (local first). */
  participants: readonly CallParticipant[];
}

export interface RosterRow {
  id: string;
  /** The live record while the local user is in this channel's room; absent means server flags. */
  live?: CallParticipant;
}

export function rosterRows(i: RosterInput): RosterRow[] {
  const inThisCall = i.callChannelId !== null && i.callChannelId === i.channelId;
  // While in a call the local user appears under the call's channel only.
  const others = i.callChannelId === null ? [...i.voiceIds] : i.voiceIds.filter((id) => id !== i.selfId);
  if (!inThisCall) return others.map((id) => ({ id }));
  const live = new Map(i.participants.map((p) => [p.id, p]));
  const ids: string[] = [];
  if (i.selfId) ids.push(i.selfId);
  for (const p of i.participants) if (!p.local && !ids.includes(p.id)) ids.push(p.id);
  for (const id of others) if (!ids.includes(id)) ids.push(id);
  return ids.map((id) => ({ id, live: live.get(id) }));
}
