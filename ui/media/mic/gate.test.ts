import { describe, expect, test } from "vitest";
import { Gate, NoiseFloor, type GateStatus } from "./gate";

const SR = 48000;
const N = 128;
const QUANTA_PER_SEC = SR / N; // 375

function dbToAmp(db: number): number {
  return Math.pow(10, db / 20);
}

/** A steady block whose RMS level is exactly `db` dBFS. */
function steady(db: number): Float32Array {
  return new Float32Array(N).fill(dbToAmp(db));
}

interface Run {
  reports: GateStatus[];
  /** Output ÷ input of every sample, i.e. gain × envelope. */
  envelope: number[];
}

function run(gate: Gate, input: Float32Array, quanta: number, out: Run = { reports: [], envelope: [] }): Run {
  const output = new Float32Array(N);
  for (let q = 0; q < quanta; q++) {
    if (gate.process(input, output)) out.reports.push({ ...gate.status });
    for (let i = 0; i < N; i++) out.envelope.push(input[i] === 0 ? 0 : output[i]! / input[i]!);
  }
  return out;
}

function seconds(s: number): number {
  return Math.round(s * QUANTA_PER_SEC);
}

describe("adaptive noise floor", () => {
  test("steady -50 dB room noise settles the floor near -50 and the threshold near -40", () => {
    const gate = new Gate(SR);
    const { reports } = run(gate, steady(-50), seconds(30));
    expect(gate.floor.floorDb).toBeCloseTo(-50, 0);
    expect(reports.at(-1)!.thresholdDb).toBeCloseTo(-40, 0);
  });

  test.each([-84, -75, -60, -45, -30, -15, -3])(
    "at a steady %d dB the floor stays within -80..-36 and the threshold within -65..-30",
    (db) => {
      const gate = new Gate(SR);
      const output = new Float32Array(N);
      const input = steady(db);
      for (let q = 0; q < seconds(90); q++) {
        if (gate.process(input, output)) {
          expect(gate.status.thresholdDb).toBeGreaterThanOrEqual(-65);
          expect(gate.status.thresholdDb).toBeLessThanOrEqual(-30);
        }
        expect(gate.floor.floorDb).toBeGreaterThanOrEqual(-80);
        expect(gate.floor.floorDb).toBeLessThanOrEqual(-36);
      }
    },
  );

  test("digital silence does not pull the floor down", () => {
    const floor = new NoiseFloor();
    for (let i = 0; i < 1000; i++) floor.update(-120, N / SR);
    expect(floor.floorDb).toBe(-42);
  });

  // Settle at -50 dB, then play a louder level for several seconds. Each window that lies wholly in the
  // louder part lifts the floor by a fixed share of the gap between the floor and that level.
  test.each([
    { louderDb: -30, share: 1 - Math.exp(-1 / 18) }, // 20 dB above: ≈ 5 %
    { louderDb: -34, share: 1 - Math.exp(-1 / 18) }, // 16 dB above: ≈ 5 %
    { louderDb: -40, share: 1 - Math.exp(-1 / 3.5) }, // 10 dB above: ≈ 25 %
    { louderDb: -45, share: 1 - Math.exp(-1 / 3.5) }, // 5 dB above: ≈ 25 %
  ])("a second at $louderDb dB moves the floor by $share of the gap", ({ louderDb, share }) => {
    const floor = new NoiseFloor();
    const dt = N / SR;
    for (let i = 0; i < seconds(20); i++) floor.update(-50, dt);
    expect(floor.floorDb).toBeCloseTo(-50, 1);
    const shares: number[] = [];
    for (let i = 0; i < seconds(3.5); i++) {
      const before = floor.floorDb;
      floor.update(louderDb, dt);
      if (floor.floorDb - before > 0.05) shares.push((floor.floorDb - before) / (louderDb - before));
    }
    // The window that began when the louder sound had already settled.
    expect(shares.length).toBeGreaterThanOrEqual(2);
    expect(shares.at(-1)).toBeCloseTo(share, 3);
  });
});

describe("open decision and envelope", () => {
  const RELEASE_QUANTUM_MS = (N / SR) * 1000;

  test("releasing push-to-talk keeps the gate open for the delay, then fades out over 60 ms", () => {
    const gate = new Gate(SR);
    gate.control({ mode: "ptt" });
    const input = steady(-20);
    gate.control({ pttDown: true });
    run(gate, input, seconds(0.5));
    expect(gate.envelope).toBe(1);
    gate.control({ pttDown: false });
    const { envelope } = run(gate, input, seconds(0.5));
    const ms = (sample: number) => (sample / SR) * 1000;
    const lastFull = envelope.lastIndexOf(1);
    const firstZero = envelope.indexOf(0);
    expect(ms(lastFull + 1)).toBeGreaterThanOrEqual(200 - RELEASE_QUANTUM_MS);
    expect(ms(lastFull + 1)).toBeLessThanOrEqual(200 + RELEASE_QUANTUM_MS);
    expect(ms(firstZero - lastFull)).toBeCloseTo(60, 0);
  });

  test.each([0, 400, 800])("a release delay of %d ms holds the gate that long", (delayMs) => {
    const gate = new Gate(SR);
    gate.control({ mode: "ptt", pttReleaseMs: delayMs, pttDown: true });
    const input = steady(-20);
    run(gate, input, 10);
    gate.control({ pttDown: false });
    const { envelope } = run(gate, input, seconds(1));
    const heldMs = ((envelope.lastIndexOf(1) + 1) / SR) * 1000;
    expect(Math.abs(heldMs - delayMs)).toBeLessThanOrEqual(RELEASE_QUANTUM_MS + 1e-9);
  });

  test("push-to-talk opens within 5 ms of the key going down", () => {
    const gate = new Gate(SR);
    gate.control({ mode: "ptt" });
    const input = steady(-20);
    run(gate, input, 20);
    expect(gate.envelope).toBe(0);
    gate.control({ pttDown: true });
    const { envelope } = run(gate, input, 3);
    expect((envelope.indexOf(1) + 1) / SR).toBeCloseTo(0.005, 4);
  });

  test("muting while speaking fades to silence in 60 ms and keeps reporting level and voice", () => {
    const gate = new Gate(SR);
    gate.control({ mode: "always" });
    const input = steady(-20);
    run(gate, input, seconds(1));
    gate.control({ muted: true });
    const { envelope, reports } = run(gate, input, seconds(1));
    expect(envelope.indexOf(0) + 1).toBe(0.06 * SR);
    expect(envelope.slice(0.06 * SR).every((e) => e === 0)).toBe(true);
    const periodic = reports.filter((r) => r.dtMs >= 50);
    expect(periodic.length).toBeGreaterThanOrEqual(19);
    for (const r of periodic) {
      expect(r.levelDb).toBeCloseTo(-20, 1);
      expect(r.voice).toBe(true);
    }
    expect(reports.at(-1)!.open).toBe(false);
  });

  test("voice activation holds 250 ms after the level falls below the threshold", () => {
    const gate = new Gate(SR);
    gate.control({ auto: false, thresholdDb: -40 });
    run(gate, steady(-20), seconds(0.5));
    expect(gate.envelope).toBe(1);
    const { envelope } = run(gate, steady(-60), seconds(0.5));
    const heldMs = ((envelope.lastIndexOf(1) + 1) / SR) * 1000;
    expect(Math.abs(heldMs - 250)).toBeLessThanOrEqual(RELEASE_QUANTUM_MS);
  });

  test.each([
    { gain: 0, expected: 0 },
    { gain: 0.5, expected: 0.5 },
    { gain: 2, expected: 2 },
  ])("input volume $gain scales the output but not the measured level", ({ gain, expected }) => {
    const gate = new Gate(SR);
    gate.control({ mode: "always", gain });
    const { envelope, reports } = run(gate, steady(-20), seconds(0.2));
    expect(envelope.at(-1)).toBeCloseTo(expected, 6);
    expect(reports.at(-1)!.levelDb).toBeCloseTo(-20, 1);
  });

  test("without input the output is silent and nothing is reported", () => {
    const gate = new Gate(SR);
    const output = new Float32Array(N).fill(1);
    expect(gate.process(undefined, output)).toBe(false);
    expect(output.every((s) => s === 0)).toBe(true);
  });
});

describe("status reports", () => {
  test("report every 50 ms of audio, and at once when the gate opens", () => {
    const gate = new Gate(SR);
    gate.control({ auto: false, thresholdDb: -40 });
    const quiet = run(gate, steady(-60), seconds(1));
    expect(quiet.reports.length).toBe(Math.floor(seconds(1) / Math.ceil(2400 / N)));
    for (const r of quiet.reports) {
      expect(r.dtMs).toBeCloseTo((Math.ceil(2400 / N) * N * 1000) / SR, 6);
      expect(r.open).toBe(false);
      expect(r.thresholdDb).toBe(-40);
    }
    // The 5 ms attack passes half-open within the first 128-sample quantum: one report, at once.
    const loud = run(gate, steady(-20), 3);
    expect(loud.reports.map((r) => [r.open, r.voice])).toEqual([[true, true]]);
    expect(loud.reports[0]!.dtMs).toBeLessThan(50);
  });

  test.each([
    { message: { mode: "loud" }, field: "mode", value: "vad" },
    { message: { thresholdDb: "x" }, field: "thresholdDb", value: -52 },
    { message: { gain: -1 }, field: "gain", value: 1 },
    { message: { auto: 1 }, field: "auto", value: true },
    { message: null, field: "muted", value: false },
    { message: { thresholdDb: -30, other: 1 }, field: "thresholdDb", value: -30 },
  ])("control $message leaves $field at $value", ({ message, field, value }) => {
    const gate = new Gate(SR);
    gate.control(message);
    expect(gate[field as keyof Gate]).toBe(value);
  });
});
