// The call's network figures: every 2 s (the first sample at once) the statistics of the room's two peer
// connections become latency, packet loss and a grade. A poll whose generation or room changed while
// it waited drops its result; resetting stops the timer and clears the figures.
import type { Room } from "livekit-client";
import { sampleNetwork, sdkQuality, unmeasured, type LossSample, type NetQuality, type StatsEntry } from "./networkGrade";

const NET_PERIOD_MS = 2000;

interface StatsSource {
  getStats(): Promise<RTCStatsReport> | undefined;
}
/** The room's peer connections, which the SDK does not type publicly. */
interface EngineView {
  engine?: { pcManager?: { publisher?: StatsSource; subscriber?: StatsSource } };
}

/** Where the figures are shown. */
export interface NetworkFiguresOwner {
  latencyMs: number | null;
  packetLossPct: number;
  netQuality: NetQuality;
}

export class NetworkPoller {
  private timer: ReturnType<typeof setInterval> | null = null;
  private gen = 0;
  private lossSample: LossSample | null = null;

  constructor(
    private readonly owner: NetworkFiguresOwner,
    private readonly currentRoom: () => Room | null,
  ) {}

  reset(): void {
    this.gen++;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.owner.latencyMs = null;
    this.owner.packetLossPct = 0;
    this.owner.netQuality = "unknown";
    this.lossSample = null;
  }

  start(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    const gen = ++this.gen;
    const room = this.currentRoom();
    if (!room) return;
    const tick = (): void => void this.sample(room, gen);
    tick();
    this.timer = setInterval(tick, NET_PERIOD_MS);
  }

  private async sample(room: Room, gen: number): Promise<void> {
    const sdk = sdkQuality(room.localParticipant.connectionQuality);
    let figures;
    try {
      const pcs = (room as unknown as EngineView).engine?.pcManager;
      const read = async (pc: StatsSource | undefined): Promise<StatsEntry[] | null> => {
        try {
          const report = await pc?.getStats();
          return report ? ([...report.values()] as StatsEntry[]) : null;
        } catch {
          return null;
        }
      };
      const stats = await Promise.all([read(pcs?.publisher), read(pcs?.subscriber)]);
      figures = sampleNetwork(stats, this.lossSample, sdk);
    } catch {
      figures = unmeasured(sdk);
    }
    if (gen !== this.gen || room !== this.currentRoom()) return;
    this.owner.latencyMs = figures.latencyMs;
    this.owner.packetLossPct = figures.packetLossPct;
    this.owner.netQuality = figures.netQuality;
    this.lossSample = figures.lossSample;
  }
}
