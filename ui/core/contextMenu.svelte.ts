// The one context menu of the page, opened at the pointer with a list of items.

export type MenuItem =
  | { kind: "label"; text: string }
  | { kind: "separator" }
  | { kind: "action"; id: string; label: string; danger?: boolean; disabled?: boolean; onClick: () => void }
  | { kind: "toggle"; id: string; label: string; checked: () => boolean; onChange: (value: boolean) => void }
  | {
      kind: "slider";
      id: string;
      label: string;
      min: number;
      max: number;
      step: number;
      value: () => number;
      format: (value: number) => string;
      onChange: (value: number) => void;
    };

interface PointerLike {
  clientX: number;
  clientY: number;
  preventDefault(): void;
  stopPropagation?(): void;
}

class ContextMenu {
  visible = $state(false);
  x = $state(0);
  y = $state(0);
  items: MenuItem[] = $state.raw([]);
  /** Counted up on every opening, so the click that opened a menu does not close it. */
  token = $state(0);

  open(event: PointerLike, items: MenuItem[]): void {
    event.preventDefault();
    if (!items.length) {
      this.close();
      return;
    }
    this.x = event.clientX;
    this.y = event.clientY;
    this.token += 1;
    this.items = items;
    this.visible = true;
  }

  close(): void {
    this.visible = false;
  }
}

export const contextMenu = new ContextMenu();
