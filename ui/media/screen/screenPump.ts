// One shared source's picture: the frame pump asks the host for each new JPEG frame and hands it to the
// source's surface, whose video track gets published. The surface is a track fed frame by frame where
// the engine has track generators, else a hidden canvas without alpha whose captured stream follows
// what the page paints.
import { invoke } from "../../core/host";
import type { LocalAudioTrack, LocalVideoTrack } from "livekit-client";
import type { ScreenPreset } from "../../core/settings";
import { FramePump, pumpCounters } from "./framePump";
import { browserFrameEngine, FrameTrackSurface } from "./frameTrack";
import type { ByteAnswer } from "./records";
import type { ScreenAudioPublisher } from "./screenAudioPublisher";
import { contentHint, pumpIntervalMs } from "./sources";

/** Where a source's frames go, and the track that shows them. */
export interface ScreenSurface {
  readonly media: MediaStreamTrack;
  /** Shows one frame; resolves when the track or canvas has it. */
  draw(jpeg: Uint8Array, width: number, height: number): Promise<void>;
  /** Lets go of what the surface holds (not the track: its owner stops or unpublishes it). */
  dispose(): void;
}

export interface ScreenPump {
  stop(): void;
  /** The published local video track (set once published). */
  track: LocalVideoTrack | null;
  surface: ScreenSurface;
  media: MediaStreamTrack;
  audio: { publisher: ScreenAudioPublisher; track: LocalAudioTrack } | null;
}

/** Decodes one JPEG off the main thread, sizes the canvas to it and draws it at the top-left corner. */
export async function drawJpeg(canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D, jpeg: Uint8Array, width: number, height: number): Promise<void> {
  const bitmap = await createImageBitmap(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" }));
  try {
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    ctx.drawImage(bitmap, 0, 0);
  } finally {
    bitmap.close();
  }
}

/** The hidden canvas at the preset's size and its captured track; null when no 2D context without alpha can be had. */
export function canvasSurface(preset: ScreenPreset): ScreenSurface | null {
  const canvas = document.createElement("canvas");
  canvas.width = preset.width;
  canvas.height = preset.height;
  canvas.dataset.screenCanvas = "";
  canvas.style.cssText = "position:fixed;left:-10000px;top:0;width:1px;height:1px;opacity:0;pointer-events:none";
  document.body.appendChild(canvas);
  const ctx = canvas.getContext("2d", { alpha: false });
  const media = ctx ? canvas.captureStream(preset.fps).getVideoTracks()[0] : undefined;
  if (!ctx || !media) {
    canvas.remove();
    return null;
  }
  return { media, draw: (jpeg, w, h) => drawJpeg(canvas, ctx, jpeg, w, h), dispose: () => canvas.remove() };
}

/** The surface for a new share: a track fed frame by frame where the engine can, else the canvas. */
export function makeSurface(preset: ScreenPreset, hint: string = contentHint(preset.fps)): ScreenSurface | null {
  const engine = browserFrameEngine();
  const surface = engine ? new FrameTrackSurface(engine) : canvasSurface(preset);
  if (surface) surface.media.contentHint = hint;
  return surface;
}

/** Starts pumping frames of a source into its surface; `onClosed` runs when the source goes away. */
export function startPump(id: number, preset: ScreenPreset, surface: ScreenSurface, onClosed: () => void): ScreenPump {
  // Plain counts for the share benchmark to read from the page.
  (globalThis as { __kelvraPump?: typeof pumpCounters }).__kelvraPump = pumpCounters;
  const pump = new FramePump((since, wait) => invoke<ByteAnswer>("screen_frame", { id, since, wait }), {
    draw: (jpeg, w, h) => surface.draw(jpeg, w, h),
    closed: onClosed,
  });
  pump.start(pumpIntervalMs(preset.fps));
  return { stop: () => pump.stop(), track: null, surface, media: surface.media, audio: null };
}
