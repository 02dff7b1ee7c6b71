// One audio context for the call: the microphone pipeline and LiveKit's mix of the remote sound render
// in it, so the page keeps one output stream and one audio rendering thread instead of one of each per
// context. It runs at 48 kHz like the capture and WebRTC, so nothing is resampled inside the page.
//
// Whoever uses it holds it; when the last holder lets go it is suspended (a running context renders
// silence to the device for nothing). It is never closed: the next call reuses it.

/** The part of an audio context this needs (a fake in unit tests). */
export interface SuspendableContext {
  readonly state: AudioContextState | "interrupted";
  resume(): Promise<void>;
  suspend(): Promise<void>;
}

export class SharedAudioContext<C extends SuspendableContext = AudioContext> {
  private current: C | null = null;
  /** Each holder with what says whether it still uses the context (checked when another lets go). */
  private readonly holders = new Map<object, () => boolean>();

  constructor(private readonly create: () => C) {}

  /** The context, made on first use; holding it is separate (`hold`). */
  get context(): C {
    if (!this.current || this.current.state === "closed") this.current = this.create();
    return this.current;
  }

  get held(): boolean {
    return this.holders.size > 0;
  }

  /** Marks `holder` as using the context and resumes it if it was suspended. */
  hold(holder: object, inUse: () => boolean = () => true): C {
    const context = this.context;
    this.holders.set(holder, inUse);
    if (context.state === "suspended") void context.resume().catch(() => undefined);
    return context;
  }

  /** `holder` is done; once no holder uses the context any more, it is suspended. */
  release(holder: object): void {
    this.holders.delete(holder);
    this.settle();
  }

  /** Forgets holders that no longer use the context, and suspends it when none is left. */
  settle(): void {
    for (const [holder, inUse] of this.holders) if (!inUse()) this.holders.delete(holder);
    if (this.holders.size === 0 && this.current?.state === "running") void this.current.suspend().catch(() => undefined);
  }
}

/** The page's call context. */
export const callAudioContext = new SharedAudioContext<AudioContext>(() => new AudioContext({ sampleRate: 48000, latencyHint: "interactive" }));
