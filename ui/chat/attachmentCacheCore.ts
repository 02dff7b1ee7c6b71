// Object URLs of downloaded attachments, least recently used first, at most 24 unpinned entries.
// Pins keep entries that are on screen; the generation makes loads that outlive a sign-out fail.
import { isPictureType, isVoiceType, normalizeType } from "./fileTypes";

export const CACHE_CAPACITY = 24;
export type AttachmentKind = "image" | "voice";

export class CancelledError extends Error {
  constructor() {
    super("Отменено");
  }
}

export class UnsupportedTypeError extends Error {
  constructor() {
    super("Неподдерживаемый тип файла");
  }
}

export interface CacheDeps {
  download(id: string): Promise<Blob>;
  createUrl(blob: Blob): string;
  revokeUrl(url: string): void;
}

export class AttachmentCacheCore {
  private readonly urls = new Map<string, string>();
  /** Use order: Map iteration order, least recently used first. */
  private readonly order = new Map<string, true>();
  private readonly pins = new Map<string, number>();
  private readonly loads = new Map<string, Promise<string>>();
  private generation = 0;

  constructor(
    private readonly deps: CacheDeps,
    private readonly capacity = CACHE_CAPACITY,
    private readonly onChange: () => void = () => {},
  ) {}

  has(id: string): boolean {
    return this.urls.has(id);
  }

  peek(id: string): string | null {
    return this.urls.get(id) ?? null;
  }

  /** Number of URLs held right now (for measurements). */
  get size(): number {
    return this.urls.size;
  }

  get(id: string, kind: AttachmentKind): Promise<string> {
    const cached = this.urls.get(id);
    if (cached !== undefined) {
      this.touch(id);
      return Promise.resolve(cached);
    }
    const running = this.loads.get(id);
    if (running) return running;
    const gen = this.generation;
    const load = (async () => {
      const blob = await this.deps.download(id);
      if (gen !== this.generation) throw new CancelledError();
      const type = normalizeType(blob.type);
      if (kind === "image" ? !isPictureType(type) : !isVoiceType(type)) throw new UnsupportedTypeError();
      const url = this.deps.createUrl(blob);
      if (gen !== this.generation) {
        this.deps.revokeUrl(url);
        throw new CancelledError();
      }
      this.store(id, url);
      return url;
    })();
    this.loads.set(id, load);
    const forget = () => {
      if (this.loads.get(id) === load) this.loads.delete(id);
    };
    load.then(forget, forget);
    return load;
  }

  /** Stores a URL for a local file under an id that has none yet. */
  prime(id: string, blob: Blob): void {
    if (this.urls.has(id)) return;
    this.store(id, this.deps.createUrl(blob));
  }

  hold(id: string): void {
    this.pins.set(id, (this.pins.get(id) ?? 0) + 1);
  }

  release(id: string): void {
    const n = (this.pins.get(id) ?? 0) - 1;
    if (n > 0) {
      this.pins.set(id, n);
      return;
    }
    this.pins.delete(id);
    this.evict();
  }

  invalidate(id: string): void {
    const url = this.urls.get(id);
    if (url !== undefined) this.deps.revokeUrl(url);
    this.urls.delete(id);
    this.order.delete(id);
    this.onChange();
  }

  clear(): void {
    this.generation++;
    for (const url of this.urls.values()) this.deps.revokeUrl(url);
    this.urls.clear();
    this.order.clear();
    this.pins.clear();
    this.loads.clear();
    this.onChange();
  }

  private store(id: string, url: string): void {
    this.urls.set(id, url);
    this.touch(id);
    // The entry just stored is about to be handed to its caller: never evict it in the same breath.
    this.evict(id);
    this.onChange();
  }

  private touch(id: string): void {
    this.order.delete(id);
    this.order.set(id, true);
  }

  private evict(keep: string | null = null): void {
    let changed = false;
    while (this.order.size > this.capacity) {
      let victim: string | null = null;
      for (const id of this.order.keys()) {
        if (!this.pins.has(id) && id !== keep) {
          victim = id;
          break;
        }
      }
      if (victim === null) break;
      const url = this.urls.get(victim);
      if (url !== undefined) this.deps.revokeUrl(url);
      this.urls.delete(victim);
      this.order.delete(victim);
      changed = true;
    }
    if (changed) this.onChange();
  }
}
