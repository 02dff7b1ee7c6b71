import { describe, expect, test } from "vitest";
import type { MenuItem } from "../../core/contextMenu.svelte";
import { personStreamItems, type PersonStreams } from "./personStreams";
import { cameraKey, type StreamEntry, type StreamKind } from "./streams";

const camera = (identity: string, local = false): StreamEntry<string> => ({
  key: cameraKey(identity),
  identity,
  name: identity,
  label: "",
  local,
  track: `cam-${identity}`,
});
const screen = (identity: string, local = false): StreamEntry<string> => ({
  key: `TR_${identity}`,
  identity,
  name: identity,
  label: "Монитор",
  local,
  monitorId: 1,
  track: `screen-${identity}`,
});

interface Row {
  what: string;
  screens: StreamEntry<string>[];
  cameras: StreamEntry<string>[];
  inHost: boolean;
  labels: string[];
  /** What each action does, in menu order. */
  does: string[];
}

// "anna" is the person whose menu opens; "me" is oneself; "oleg" is someone else in the call.
const rows: Row[] = [
  { what: "with a camera", screens: [], cameras: [camera("anna")], inHost: true, labels: ["Смотреть камеру", "Открепить в окно"], does: ["focus camera", "pop out anna:camera"] },
  { what: "with a screen", screens: [screen("anna")], cameras: [], inHost: true, labels: ["Смотреть экран", "Открепить в окно"], does: ["focus screen", "pop out TR_anna"] },
  {
    what: "with both (the pop-out takes the screen)",
    screens: [screen("oleg"), screen("anna")],
    cameras: [camera("anna")],
    inHost: true,
    labels: ["Смотреть камеру", "Смотреть экран", "Открепить в окно"],
    does: ["focus camera", "focus screen", "pop out TR_anna"],
  },
  { what: "with both, outside the desktop host", screens: [screen("anna")], cameras: [camera("anna")], inHost: false, labels: ["Смотреть камеру", "Смотреть экран"], does: ["focus camera", "focus screen"] },
  { what: "with neither, while others stream", screens: [screen("oleg")], cameras: [camera("oleg")], inHost: true, labels: [], does: [] },
  { what: "not in one's call (nothing streams there)", screens: [], cameras: [], inHost: true, labels: [], does: [] },
];

function menuFor(identity: string, r: Pick<Row, "screens" | "cameras" | "inHost">): { items: MenuItem[]; done: string[] } {
  const done: string[] = [];
  const streams: PersonStreams<string> = {
    screens: r.screens,
    cameras: r.cameras,
    focusPerson: (id: string, kind: StreamKind) => done.push(id === identity ? `focus ${kind}` : `focus ${kind} of ${id}`),
    popoutItem: (e) => (r.inHost ? { kind: "action", id: "popout", label: "Открепить в окно", onClick: () => done.push(`pop out ${e.key}`) } : null),
  };
  return { items: personStreamItems(identity, streams), done };
}

describe("the person menu's stream entries", () => {
  test.each(rows)("$what", (r) => {
    const { items, done } = menuFor("anna", r);
    const actions = items.filter((i) => i.kind === "action");
    expect(actions.map((i) => i.label)).toEqual(r.labels);
    // Set apart from the volume and mute entries above them.
    expect(items[0]?.kind ?? "separator").toBe("separator");
    for (const a of actions) a.onClick();
    expect(done).toEqual(r.does);
  });

  test("oneself: one's own camera and screen are not offered", () => {
    expect(menuFor("me", { screens: [screen("me", true)], cameras: [camera("me", true)], inHost: true }).items).toEqual([]);
  });
});
