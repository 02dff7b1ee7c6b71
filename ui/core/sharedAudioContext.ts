// One audio context for the page's sound: the microphone pipeline, LiveKit's mix of the remote sound,
// a shared window's sound and the event cues render in it, so the page keeps one output stream and one
// audio rendering thread instead of one of each per context (the engine keeps every context it made,
// closed or not, until the page ends). It runs at 48 kHz like the capture and WebRTC, so nothing is
// resampled inside the page.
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
  /** The suspend asked for and not yet done (the context reads "running" until it is). */
  private pendingSuspend: object | null = null;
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
    // A hold right after the last release must resume too: the pending suspend would freeze it.
    if (context.state === "suspended" || this.pendingSuspend) {
      this.pendingSuspend = null;
      void context.resume().catch(() => undefined);
    }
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
    const context = this.current;
    if (this.holders.size > 0 || context?.state !== "running" || this.pendingSuspend) return;
    const asked = {};
    this.pendingSuspend = asked;
    void context
      .suspend()
      .catch(() => undefined)
      .finally(() => {
        if (this.pendingSuspend === asked) this.pendingSuspend = null;
      });
  }
}

/** The page's context. */
export const callAudioContext = new SharedAudioContext<AudioContext>(() => new AudioContext({ sampleRate: 48000, latencyHint: "interactive" }));
