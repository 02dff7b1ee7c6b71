// The source picker's state and its one loop: list sources (at first, and every 2.8 s on the window
// tab), start and stop the small previews, grab a preview frame for every shared or previewed source,
// wait 450 ms, again, until the dialog closes.
import { roomController } from "../room/roomController.svelte";
import type { CaptureSource, SystemPickerRow } from "./sources";

const LOOP_MS = 450;
const RELIST_MS = 2800;

export type PickerTab = "screens" | "windows";

export class SourcePickerState {
  tab: PickerTab = $state("screens");
  sources: CaptureSource[] = $state([]);
  /** Where the system's own dialog chooses the sources (Wayland), its row. */
  systemPicker: SystemPickerRow | null = $state(null);
  /** The system's dialog is open. */
  picking = $state(false);
  error: string | null = $state(null);
  /** Preview image URL per source id. */
  images: Record<number, string> = $state({});
  /** Source id whose start or stop runs. */
  busy: number | null = $state(null);
  /** Window rows at least 15 % visible. */
  readonly visible = new Set<number>();

  private open = true;
  private listedAt = 0;
  private readonly previews = new Set<number>();
  private readonly since = new Map<number, number>();
  private wake: (() => void) | null = null;

  readonly screens = $derived(this.sources.filter((s) => s.kind === "screen"));
  readonly windows = $derived(this.sources.filter((s) => s.kind === "window"));

  async run(): Promise<void> {
    while (this.open) {
      await this.step();
      if (!this.open) break;
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, LOOP_MS);
        this.wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.wake = null;
    }
  }

  /** Runs the loop's next pass now (after a tab change). */
  nudge(): void {
    this.wake?.();
  }

  private async step(): Promise<void> {
    const now = performance.now();
    if (!this.sources.length || (this.tab === "windows" && now - this.listedAt >= RELIST_MS)) await this.list();
    if (!this.open) return;
    await this.syncPreviews();
    await Promise.all([...this.grabbed()].map((id) => this.grab(id)));
  }

  private async list(): Promise<void> {
    this.listedAt = performance.now();
    try {
      const listing = await roomController.listSources();
      this.sources = listing.sources;
      this.systemPicker = listing.systemPicker;
      this.error = null;
    } catch (err) {
      if (!this.sources.length) this.error = (err instanceof Error ? err.message : typeof err === "string" ? err : "") || "Не удалось получить список источников";
    }
  }

  private wanted(): Set<number> {
    const shared = new Set(roomController.sharing);
    const ids = this.tab === "screens" ? this.screens.map((s) => s.id) : this.windows.filter((s) => this.visible.has(s.id)).map((s) => s.id);
    return new Set(ids.filter((id) => !shared.has(id) && id !== this.busy));
  }

  private async syncPreviews(): Promise<void> {
    const want = this.wanted();
    for (const id of [...this.previews]) {
      if (want.has(id)) continue;
      this.previews.delete(id);
      await roomController.stopPreview(id).catch(() => undefined);
    }
    for (const id of want) {
      if (this.previews.has(id)) continue;
      this.previews.add(id);
      this.since.delete(id);
      await roomController.previewScreen(id).catch(() => undefined);
    }
  }

  private grabbed(): Set<number> {
    return new Set([...this.previews, ...roomController.sharing]);
  }

  private async grab(id: number): Promise<void> {
    try {
      const r = await roomController.grabFrame(id, this.since.get(id) ?? 0);
      if (!r || !this.open) return;
      this.since.set(id, r.seq);
      if (!r.jpeg) return;
      const url = URL.createObjectURL(new Blob([r.jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
      const old = this.images[id];
      this.images = { ...this.images, [id]: url };
      if (old) URL.revokeObjectURL(old);
    } catch {
      // a preview frame that fails is simply not shown
    }
  }

  /** Opens the system's dialog; what it chose is listed and its tab shown. */
  async pickSystem(): Promise<void> {
    if (this.picking) return;
    this.picking = true;
    try {
      const kind = await roomController.pickSource();
      if (!kind || !this.open) return;
      await this.list();
      this.tab = kind === "window" ? "windows" : "screens";
      this.nudge();
    } catch (err) {
      this.error = (err instanceof Error ? err.message : typeof err === "string" ? err : "") || "Не удалось выбрать источник";
    } finally {
      this.picking = false;
    }
  }

  async start(source: CaptureSource, name: string, sound: boolean): Promise<void> {
    if (this.busy !== null) return;
    this.busy = source.id;
    try {
      if (this.previews.delete(source.id)) this.since.delete(source.id);
      await roomController.startScreen(source, name, sound);
    } finally {
      this.busy = null;
    }
  }

  async stop(source: CaptureSource): Promise<void> {
    if (this.busy !== null) return;
    this.busy = source.id;
    try {
      roomController.stopScreen(source.id);
    } finally {
      this.busy = null;
    }
  }

  /** Stops every preview and releases every image. */
  close(): void {
    this.open = false;
    this.wake?.();
    for (const id of this.previews) void roomController.stopPreview(id).catch(() => undefined);
    this.previews.clear();
    for (const url of Object.values(this.images)) URL.revokeObjectURL(url);
    this.images = {};
  }
}
