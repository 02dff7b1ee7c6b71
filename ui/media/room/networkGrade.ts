// Network figures of a call from WebRTC statistics: round-trip time, incoming packet loss between two
// samples, the combined grade, and how the dock's indicator shows them.

export type NetQuality = "excellent" | "good" | "poor" | "lost" | "unknown";

/** The fields of RTCStats entries this module reads. */
export interface StatsEntry {
  type: string;
  kind?: string;
  state?: string;
  nominated?: boolean;
  selected?: boolean;
  currentRoundTripTime?: number;
  bytesSent?: number;
  bytesReceived?: number;
  packetsLost?: number;
  packetsReceived?: number;
}

export interface LossSample {
  lost: number;
  recv: number;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** RTT in ms of one connection: the busiest succeeded, nominated or selected pair with a current RTT. */
export function connectionRttMs(stats: Iterable<StatsEntry>): number | null {
  let best: StatsEntry | null = null;
  let bestBytes = -1;
  for (const s of stats) {
    if (s.type !== "candidate-pair" || s.state !== "succeeded") continue;
    if (!(s.nominated || s.selected)) continue;
    if (typeof s.currentRoundTripTime !== "number" || !Number.isFinite(s.currentRoundTripTime)) continue;
    const bytes = num(s.bytesSent) + num(s.bytesReceived);
    if (bytes > bestBytes) {
      best = s;
      bestBytes = bytes;
    }
  }
  return best ? (best.currentRoundTripTime as number) * 1000 : null;
}

/** The smaller RTT of the connections, rounded, or null. */
export function latencyMs(rtts: readonly (number | null)[]): number | null {
  const known = rtts.filter((r): r is number => r !== null);
  return known.length ? Math.round(Math.min(...known)) : null;
}

/** Totals of lost and received packets over inbound audio and video streams, or null when none. */
export function inboundTotals(connections: readonly Iterable<StatsEntry>[]): LossSample | null {
  let found = false;
  let lost = 0;
  let recv = 0;
  for (const stats of connections) {
    for (const s of stats) {
      if (s.type !== "inbound-rtp" || (s.kind !== "audio" && s.kind !== "video")) continue;
      found = true;
      lost += num(s.packetsLost);
      recv += num(s.packetsReceived);
    }
  }
  return found ? { lost, recv } : null;
}

/** Loss in percent since the previous sample, one decimal; 0 without a previous sample or packets. */
export function lossPercent(prev: LossSample | null, cur: LossSample): number {
  if (!prev) return 0;
  const lost = Math.max(0, cur.lost - prev.lost);
  const recv = Math.max(0, cur.recv - prev.recv);
  if (lost + recv <= 0) return 0;
  return Math.round(Math.min(100, (lost / (lost + recv)) * 100) * 10) / 10;
}

export function gradeNetwork(latency: number | null, loss: number, sdk: NetQuality): NetQuality {
  if (sdk === "lost" || (latency !== null && latency > 600) || loss > 20) return "lost";
  if (sdk === "poor" || (latency !== null && latency > 300) || loss > 8) return "poor";
  if (latency === null && sdk === "unknown") return "unknown";
  if ((sdk === "excellent" && loss <= 2 && (latency === null || latency <= 150)) || (latency !== null && latency <= 80 && loss <= 1)) {
    return "excellent";
  }
  return "good";
}

export interface NetworkFigures {
  latencyMs: number | null;
  packetLossPct: number;
  netQuality: NetQuality;
  /** The sample to compare the next one with. */
  lossSample: LossSample | null;
}

/**
 * One network sample from the statistics of the publisher and subscriber connections (null for a
 * connection that did not report). Without usable statistics the SDK's grade stands alone.
 */
export function sampleNetwork(connections: readonly (Iterable<StatsEntry> | null)[], prev: LossSample | null, sdk: NetQuality): NetworkFigures {
  const reported = connections.filter((c): c is Iterable<StatsEntry> => c !== null).map((c) => [...c]);
  const rtts = reported.map((c) => connectionRttMs(c));
  const totals = inboundTotals(reported);
  if (!reported.length || (rtts.every((r) => r === null) && !totals)) return unmeasured(sdk);
  const latency = latencyMs(rtts);
  const loss = totals ? lossPercent(prev, totals) : 0;
  return { latencyMs: latency, packetLossPct: loss, netQuality: gradeNetwork(latency, loss, sdk), lossSample: totals };
}

export function unmeasured(sdk: NetQuality): NetworkFigures {
  return { latencyMs: null, packetLossPct: 0, netQuality: sdk, lossSample: null };
}

/** The SDK's connection quality text in our grade words ("unknown" for anything else). */
export function sdkQuality(value: unknown): NetQuality {
  return value === "excellent" || value === "good" || value === "poor" || value === "lost" ? value : "unknown";
}

// --- the dock's indicator ---------------------------------------------------------------------------

const BARS: Record<NetQuality, number> = { excellent: 4, good: 3, poor: 2, lost: 1, unknown: 0 };
const WORDS: Record<NetQuality, string> = {
  excellent: "отличное",
  good: "хорошее",
  poor: "слабое",
  lost: "нет связи",
  unknown: "неизвестно",
};

export type BarColour = "green" | "yellow" | "red" | "none";

export interface IndicatorView {
  bars: number;
  colour: BarColour;
  /** "42 мс", "—", with "· 3.5% потерь" appended when loss is above 0.5. */
  figure: string;
  tooltip: string;
}

export function indicatorView(quality: NetQuality, latency: number | null, loss: number): IndicatorView {
  const colour: BarColour =
    quality === "excellent" || quality === "good" ? "green" : quality === "poor" ? "yellow" : quality === "lost" ? "red" : "none";
  const base = latency === null ? "—" : `${latency} мс`;
  const figure = loss > 0.5 ? `${base} · ${loss}% потерь` : base;
  const lossText = loss.toFixed(1).replace(".", ",");
  return { bars: BARS[quality], colour, figure, tooltip: `Качество: ${WORDS[quality]} · Задержка: ${base} · Потери: ${lossText}%` };
}
