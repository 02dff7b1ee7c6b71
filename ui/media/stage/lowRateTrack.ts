// A copy of a video track that lets through at most a given number of frames a second, for an element
// that does not need every frame (the sharer's own preview of its share). The engine keeps a frame-rate
// constraint on a clone of a generated track but passes every frame (it drops frames only for sources
// with capture formats), so where it can the copy reads the clone's frames and writes every Nth one into
// a track generator of its own; elsewhere the clone gets the constraint (a canvas's captured track
// honours it; a source that does not plays at its own rate). The original track is never stopped or changed.

/** The engine's track generator and processor (Chromium), which the DOM typings do not describe. */
interface TrackGenerator extends MediaStreamTrack {
  readonly writable: WritableStream<VideoFrame>;
}
interface TrackProcessor {
  readonly readable: ReadableStream<VideoFrame>;
}
export interface FrameStreams {
  generator(): TrackGenerator;
  processor(track: MediaStreamTrack): TrackProcessor;
}

function engineStreams(): FrameStreams | null {
  const g = globalThis as {
    MediaStreamTrackGenerator?: new (init: { kind: "video" }) => TrackGenerator;
    MediaStreamTrackProcessor?: new (init: { track: MediaStreamTrack }) => TrackProcessor;
  };
  const Generator = g.MediaStreamTrackGenerator;
  const Processor = g.MediaStreamTrackProcessor;
  if (!Generator || !Processor) return null;
  return { generator: () => new Generator({ kind: "video" }), processor: (track) => new Processor({ track }) };
}

/**
 * Whether a frame arriving at `now` (ms) goes through when the last one that did came at `last`: frames
 * at least a period apart, less a tenth for jitter (a 30 fps source held to 5 passes every sixth frame).
 */
export function frameDue(now: number, last: number | undefined, fps: number): boolean {
  return last === undefined || now - last >= (900 / fps);
}

export interface LowRateTrack {
  readonly track: MediaStreamTrack;
  /** Stops the copy (never the source). */
  stop(): void;
}

/** `streams`: the engine's generator and processor (null: the engine has none); `now` in ms. */
export function lowRateTrack(source: MediaStreamTrack, fps: number, streams: FrameStreams | null = engineStreams(), now = () => performance.now()): LowRateTrack {
  const clone = source.clone();
  if (!streams) {
    const cap: MediaTrackConstraints & { resizeMode: "crop-and-scale" } = { frameRate: { max: fps }, resizeMode: "crop-and-scale" };
    void clone.applyConstraints(cap).catch(() => {});
    return { track: clone, stop: () => clone.stop() };
  }
  const generator = streams.generator();
  const reader = streams.processor(clone).readable.getReader();
  const writer = generator.writable.getWriter();
  let stopped = false;
  void (async () => {
    let last: number | undefined;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const t = now();
        if (stopped || !frameDue(t, last, fps)) {
          value.close();
          continue;
        }
        last = t;
        // The generator takes the frame over (and closes it).
        await writer.write(value);
      }
    } catch {
      // The copy was stopped while a frame was on its way.
    }
  })();
  return {
    track: generator,
    stop: () => {
      if (stopped) return;
      stopped = true;
      void reader.cancel().catch(() => {});
      clone.stop();
      generator.stop();
    },
  };
}
