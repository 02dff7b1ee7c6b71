// Paints live strokes onto a canvas laid over a video: widths follow the picture's size, a lone point
// is a dot, two points a line, more a smooth path through the midpoints.
import type { Rect } from "./letterbox";
import { strokeColor } from "./palette";
import type { ShownStroke } from "./strokeStore";

export function lineWidth(contentWidth: number): number {
  return Math.min(8, Math.max(3, contentWidth * 0.0045));
}

export function paintStrokes(ctx: CanvasRenderingContext2D, strokes: readonly ShownStroke[], content: Rect, dpr: number): void {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const width = lineWidth(content.width);
  const px = (f: number): number => content.x + f * content.width;
  const py = (f: number): number => content.y + f * content.height;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.lineWidth = width;
  for (const s of strokes) {
    const p = s.points;
    const n = p.length / 2;
    if (n < 1) continue;
    const color = strokeColor(s.color, s.identity);
    ctx.globalAlpha = s.alpha;
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.beginPath();
    if (n === 1) {
      ctx.arc(px(p[0]!), py(p[1]!), width / 2, 0, Math.PI * 2);
      ctx.fill();
      continue;
    }
    ctx.moveTo(px(p[0]!), py(p[1]!));
    for (let i = 1; i < n - 1; i++) {
      const cx = p[2 * i]!;
      const cy = p[2 * i + 1]!;
      ctx.quadraticCurveTo(px(cx), py(cy), px((cx + p[2 * i + 2]!) / 2), py((cy + p[2 * i + 3]!) / 2));
    }
    ctx.lineTo(px(p[2 * n - 2]!), py(p[2 * n - 1]!));
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
}
