// Where a context menu goes: at the pointer, pulled left/up to end 8 px inside the window, never nearer
// than 8 px to the left and top edges.

export const MENU_MARGIN = 8;

export function placeMenu(
  x: number, y: number, menuWidth: number, menuHeight: number, viewWidth: number, viewHeight: number,
): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(x, viewWidth - menuWidth - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, viewHeight - menuHeight - MENU_MARGIN));
  return { left, top };
}
