// In-place channel renaming: what a commit does with the typed name.
import { cleanChannelName } from "./records";

export const CHANNEL_NAME_MAX = 32;

/** The new name to send, or null when editing just ends (empty or unchanged). */
export function renameTarget(typed: string, current: string): string | null {
  const name = cleanChannelName(typed);
  if (!name || name === current) return null;
  return name;
}
