// What the main layout asks of the voice room, registered by the voice area when it is present.

export interface VoiceHooks {
  /** True while in a call (any channel). */
  inCall(): boolean;
  /** True while in a call in this channel. */
  inCallIn(channelId: string | null): boolean;
  /** Leaves the voice room without the leave sound (sign-out, leaving the main layout). */
  leaveSilently(): Promise<void>;
  /** Refreshes participants' display names after a user's name changed. */
  refreshNames(): void;
  /** Joins the voice room of a channel (header button, double-click in the channel list). */
  join(channelId: string): Promise<void>;
  /** True while a join is in progress. */
  connecting(): boolean;
  /** The call's microphone level and gate state, for the settings window's meter while in a call. */
  micLevel?(): { levelDb: number; open: boolean };
}

let voice: VoiceHooks | null = null;

export function registerVoiceHooks(hooks: VoiceHooks | null): void {
  voice = hooks;
}

export function voiceHooks(): VoiceHooks | null {
  return voice;
}

/** Leaves the voice room silently; never fails. */
export async function leaveVoiceSilently(): Promise<void> {
  try {
    await voice?.leaveSilently();
  } catch {
    // clean-up: errors are swallowed
  }
}
