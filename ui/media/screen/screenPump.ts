// One shared source's picture: a hidden canvas without alpha that the frame pump draws the host's JPEG
// frames into, and the canvas's captured video track that gets published.
import { invoke } from "../../core/host";
import type { LocalAudioTrack, LocalVideoTrack } from "livekit-client";
import type { ScreenPreset } from "../../core/settings";
import { FramePump } from "./framePump";
import type { ByteAnswer } from "./records";
import type { ScreenAudioPublisher } from "./screenAudioPublisher";
import { contentHint, pumpIntervalMs } from "./sources";

export interface ScreenPump {
  stop(): void;
  /** The published local video track (set once published). */
  track: LocalVideoTrack | null;
  canvas: HTMLCanvasElement;
  media: MediaStreamTrack;
  audio: { publisher: ScreenAudioPublisher; track: LocalAudioTrack } | null;
}

/** The hidden canvas at the preset's size; null when no 2D context without alpha can be had. */
export function makeCanvas(preset: ScreenPreset): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } | null {
  const canvas = document.createElement("canvas");
  canvas.width = preset.width;
  canvas.height = preset.height;
  canvas.dataset.screenCanvas = "";
  canvas.style.cssText = "position:fixed;left:-10000px;top:0;width:1px;height:1px;opacity:0;pointer-events:none";
  document.body.appendChild(canvas);
  const ctx = canvas.getContext("2d", { alpha: false });
  if (!ctx) {
    canvas.remove();
    return null;
  }
  return { canvas, ctx };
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

/** Starts pumping frames of a source into the canvas; `onClosed` runs when the source goes away. */
export function startPump(id: number, preset: ScreenPreset, surface: { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D }, onClosed: () => void): ScreenPump {
  const { canvas, ctx } = surface;
  const media = canvas.captureStream(preset.fps).getVideoTracks()[0];
  if (!media) throw new Error("Нет видеодорожки");
  media.contentHint = contentHint(preset.fps);
  const pump = new FramePump((since) => invoke<ByteAnswer>("screen_frame", { id, since }), {
    draw: (jpeg, w, h) => drawJpeg(canvas, ctx, jpeg, w, h),
    closed: onClosed,
  });
  pump.start(pumpIntervalMs(preset.fps));
  return { stop: () => pump.stop(), track: null, canvas, media, audio: null };
}
