// Voice state kept alike on every instance. LiveKit's webhook reaches one instance and a member's
// media report reaches the instance of their connection, so each change is published on the bus
// as an operation and applied, in the bus's one order, by every instance (the publisher too) to its
// own copy, which tells its own sockets. Each instance still compares with LiveKit's lists
// (voiceWatch.ts); what that finds goes round the same way, and applying it twice changes nothing.
import { VoiceState, type MediaState, type VoiceFrame } from "../voice.ts";

export type VoiceOp =
  | { op: "joined"; room: string; user: string; sid: string; at: number }
  | { op: "left"; room: string; user: string; sid: string }
  | { op: "finished"; room: string }
  | { op: "media"; user: string; state: MediaState };

export class SharedVoice extends VoiceState {
  constructor(
    emit: (frame: VoiceFrame) => void,
    private readonly publish: (op: VoiceOp) => void,
  ) {
    super(emit);
  }

  override joined(channelId: string, userId: string, sid: string, now = Date.now()): void {
    this.publish({ op: "joined", room: channelId, user: userId, sid, at: now });
  }

  override leftRoom(channelId: string, userId: string, sid: string): void {
    this.publish({ op: "left", room: channelId, user: userId, sid });
  }

  override roomFinished(channelId: string): void {
    this.publish({ op: "finished", room: channelId });
  }

  override setMedia(userId: string, state: MediaState): void {
    this.publish({ op: "media", user: userId, state });
  }

  /** An operation from the bus, applied to this instance's copy. */
  apply(op: VoiceOp): void {
    switch (op.op) {
      case "joined":
        return super.joined(op.room, op.user, op.sid, op.at);
      case "left":
        return super.leftRoom(op.room, op.user, op.sid);
      case "finished":
        return super.roomFinished(op.room);
      case "media":
        return super.setMedia(op.user, op.state);
    }
  }
}
