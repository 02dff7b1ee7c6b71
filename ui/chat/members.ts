// The members panel's lists: the open channel's voice members, then online and offline people.
import type { User } from "./records";

export interface MemberInput {
  users: readonly User[]; // already in name order
  online: Record<string, boolean>;
  voice: Record<string, string[]>;
  currentId: string | null;
  /** False while the realtime connection is down: who is online is not known then. */
  presenceKnown: boolean;
}

export interface MemberBlocks {
  voice: string[];
  online: User[];
  offline: User[];
  /** Everyone else, while presence is not known (then `online` and `offline` are empty). */
  unknown: User[];
  /** user id → the channel whose voice room they are in, for people in another channel's voice. */
  elsewhere: Record<string, string>;
}

export function memberBlocks(input: MemberInput): MemberBlocks {
  const voice = input.currentId ? (input.voice[input.currentId] ?? []) : [];
  const inBlock = new Set(voice);
  const elsewhere: Record<string, string> = {};
  for (const [cid, ids] of Object.entries(input.voice)) {
    if (cid === input.currentId) continue;
    for (const id of ids) elsewhere[id] = cid;
  }
  const online: User[] = [];
  const offline: User[] = [];
  const unknown: User[] = [];
  for (const u of input.users) {
    if (u.disabled || inBlock.has(u.id)) continue;
    if (!input.presenceKnown) unknown.push(u);
    else if (input.online[u.id] === true) online.push(u);
    else offline.push(u);
  }
  return { voice, online, offline, unknown, elsewhere };
}
