// Where the picture sits inside a letter-boxed video element, and a pointer position as fractions of it.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const known = (n: number): boolean => Number.isFinite(n) && n > 0;

/** The picture's rectangle within a box of the given size (the whole box when any size is unknown). */
export function contentRect(boxWidth: number, boxHeight: number, videoWidth: number, videoHeight: number): Rect {
  if (![boxWidth, boxHeight, videoWidth, videoHeight].every(known)) {
    return { x: 0, y: 0, width: Math.max(0, boxWidth || 0), height: Math.max(0, boxHeight || 0) };
  }
  const scale = Math.min(boxWidth / videoWidth, boxHeight / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { x: (boxWidth - width) / 2, y: (boxHeight - height) / 2, width, height };
}

/** Pointer client coordinates as fractions of the picture (not clamped). */
export function pointerFraction(clientX: number, clientY: number, element: { left: number; top: number }, content: Rect): { x: number; y: number } {
  return {
    x: content.width > 0 ? (clientX - element.left - content.x) / content.width : 0,
    y: content.height > 0 ? (clientY - element.top - content.y) / content.height : 0,
  };
}
