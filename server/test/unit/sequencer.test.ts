import assert from "node:assert/strict";
import { test } from "node:test";
import { ChannelSequencer, type Ordered } from "../../src/cluster/sequencer.ts";

const m = (seq: number, channel = "c"): Ordered<string> => ({ channel, seq, kind: "message", item: `m${seq}${channel === "c" ? "" : channel}` });
const about = (seq: number, tag: string): Ordered<string> => ({ channel: "c", seq, kind: "about", item: tag });

const cases: Array<{ name: string; arrive: Array<Ordered<string>>; now: string[]; later?: string[] }> = [
  { name: "in order passes straight through", arrive: [m(1), m(2), m(3)], now: ["m1", "m2", "m3"] },
  { name: "an overtaken message waits for the one before it", arrive: [m(4), m(6), m(5), m(7)], now: ["m4", "m5", "m6", "m7"] },
  { name: "an edit of a held message waits for it", arrive: [m(1), m(3), about(3, "edit3"), about(1, "edit1"), m(2)], now: ["m1", "edit1", "m2", "m3", "edit3"] },
  { name: "an event about a channel never seen goes at once", arrive: [about(9, "react9")], now: ["react9"] },
  { name: "channels are independent", arrive: [m(1), m(3), m(1, "d"), m(2)], now: ["m1", "m1d", "m2", "m3"] },
  { name: "a number that never comes is given up after the wait", arrive: [m(1), m(3), m(5), about(5, "edit5"), m(4)], now: ["m1"], later: ["m3", "m4", "m5", "edit5"] },
];

for (const c of cases) {
  test(`sequencer: ${c.name}`, async () => {
    const out: string[] = [];
    const s = new ChannelSequencer<string>((x) => out.push(x), 30);
    for (const e of c.arrive) s.push(e);
    assert.deepEqual(out, c.now);
    if (c.later) {
      await new Promise((r) => setTimeout(r, 80));
      assert.deepEqual(out, [...c.now, ...c.later]);
      s.push(m(2)); // late, after it was given up: still delivered, not lost
      assert.equal(out.at(-1), "m2");
    }
    s.close();
  });
}
