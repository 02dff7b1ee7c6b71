// The call's room module: local audio tracks are not listened to for silence (each check made an audio
// context of its own, which the engine keeps until the page ends).
import { expect, test, vi } from "vitest";

test("a local audio track made and checked for silence opens no audio context", async () => {
  let contexts = 0;
  vi.stubGlobal(
    "AudioContext",
    class {
      constructor() {
        contexts += 1;
      }
    },
  );
  vi.stubGlobal("window", globalThis);
  vi.stubGlobal("MediaStream", class {});
  const { LocalAudioTrack } = await import("livekit-client");
  await import("./callRoom");
  const media = { kind: "audio", id: "mic", label: "mic", enabled: true, muted: false, readyState: "live", getSettings: () => ({}), getConstraints: () => ({}), addEventListener() {}, removeEventListener() {} };
  const track = new LocalAudioTrack(media as unknown as MediaStreamTrack, undefined, true);
  expect(await track.checkForSilence()).toBe(false);
  expect(contexts).toBe(0);
});
