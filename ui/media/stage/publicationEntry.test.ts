import { describe, expect, test } from "vitest";
import { Track, type Participant, type TrackPublication } from "livekit-client";
import { considerPublication, type EntryContext } from "./publicationEntry";

const media = { id: "m1" } as unknown as MediaStreamTrack;
const track = { mediaStreamTrack: media };

function pub(p: Partial<{ kind: string; source: string; trackSid: string; trackName: string; isMuted: boolean; track: unknown }>): TrackPublication {
  return { kind: Track.Kind.Video, source: Track.Source.ScreenShare, trackSid: "TR_1", trackName: "screen:3", isMuted: false, track, ...p } as unknown as TrackPublication;
}
const person = (identity: string, attributes: Record<string, string> = {}) => ({ identity, name: identity, attributes }) as unknown as Participant;

const ctx = (over: Partial<EntryContext> = {}): EntryContext => ({
  localIdentity: "me",
  cameraOn: true,
  name: (p) => p.identity.toUpperCase(),
  desiredLabel: (id) => (id === 3 ? "Хочу так" : undefined),
  localShareOf: (t) => (t === media ? { id: 7, label: "Экран 7" } : undefined),
  ...over,
});

describe("publications as stream entries", () => {
  test.each([
    ["audio does not count", pub({ kind: Track.Kind.Audio }), "anna", ctx(), null],
    ["microphone does not count", pub({ source: Track.Source.Microphone }), "anna", ctx(), null],
    ["remote screen with its attribute", pub({}), "anna", ctx(), { key: "TR_1", label: "Игра", monitorId: 3, local: false, name: "ANNA" }],
    ["screen without a server id yet", pub({ trackSid: "" }), "anna", ctx(), { key: "anna:screen_share:screen:3", label: "Игра" }],
    ["local screen: the wanted label wins", pub({}), "me", ctx(), { key: "TR_1", label: "Хочу так", local: true }],
    ["local screen with a foreign name: matched by its media track", pub({ trackName: "desktop" }), "me", ctx(), { label: "Экран 7", monitorId: 7 }],
    ["remote screen with a foreign name: its name, no source id", pub({ trackName: "desktop" }), "anna", ctx(), { label: "desktop" }],
    ["remote camera", pub({ source: Track.Source.Camera }), "anna", ctx(), { key: "anna:camera", label: "" }],
  ] as const)("%s", (_n, publication, identity, context, expected) => {
    const r = considerPublication(publication, person(identity, { "screen.3": " Игра " }), context);
    if (expected === null) expect(r).toBeNull();
    else expect(r?.entry).toMatchObject(expected);
  });

  test("a remote screen with a foreign name offers no source id (no stop, no label handling)", () => {
    expect(considerPublication(pub({ trackName: "desktop" }), person("anna"), ctx())?.entry?.monitorId).toBeUndefined();
  });

  test.each([
    ["muted", pub({ isMuted: true }), "anna", ctx(), "TR_1"],
    ["no track", pub({ track: undefined }), "anna", ctx(), "TR_1"],
    ["local camera while the camera is off", pub({ source: Track.Source.Camera }), "me", ctx({ cameraOn: false }), "me:camera"],
  ] as const)("%s: the entry goes", (_n, publication, identity, context, key) => {
    expect(considerPublication(publication, person(identity), context)).toMatchObject({ key, entry: null });
  });
});
