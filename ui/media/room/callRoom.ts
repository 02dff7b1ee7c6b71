// The call's LiveKit room: it mixes the remote sound in the page's call audio context (shared with the
// microphone pipeline) and holds that context from connecting until it is disconnected.
import { ConnectionState, LocalAudioTrack, Room, type RoomOptions } from "livekit-client";
import { callAudioContext, type SharedAudioContext } from "../../core/sharedAudioContext";

// The call library listens to every local audio track for silence when it is made and again when it is
// published, each time in an audio context of its own that it closes after 200 ms; the engine keeps
// closed contexts with their nodes until the page ends, two or more per call. The page does not use
// the silence reports, so the check says "not silent" without listening.
LocalAudioTrack.prototype.checkForSilence = async () => false;

export function createCallRoom(options: RoomOptions, contexts: SharedAudioContext = callAudioContext): Room {
  const room = new Room({ ...options, webAudioMix: { audioContext: contexts.context } });
  // The room's `connect` and `disconnect` are per-instance functions, so they are wrapped here.
  const connect = room.connect;
  const disconnect = room.disconnect;
  let connecting = false;
  room.connect = async (...args: Parameters<Room["connect"]>) => {
    // A room the server ends (no `disconnect` from us) stops counting as soon as its state says so.
    contexts.hold(room, () => connecting || room.state !== ConnectionState.Disconnected);
    connecting = true;
    try {
      await connect(...args);
    } finally {
      connecting = false;
    }
  };
  room.disconnect = async (...args: Parameters<Room["disconnect"]>) => {
    try {
      await disconnect(...args);
    } finally {
      contexts.release(room);
    }
  };
  return room;
}
