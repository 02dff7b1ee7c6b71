// Transient notifications at the bottom-right corner.

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

const LIFETIME_MS: Record<ToastKind, number> = { info: 4000, success: 3500, error: 7000 };

class Toasts {
  list: Toast[] = $state([]);
  private nextId = 1;

  private push(kind: ToastKind, text: string): number {
    const id = this.nextId++;
    this.list.push({ id, kind, text });
    setTimeout(() => this.dismiss(id), LIFETIME_MS[kind]);
    return id;
  }

  info(text: string): number {
    return this.push("info", text);
  }

  success(text: string): number {
    return this.push("success", text);
  }

  error(text: string): number {
    return this.push("error", text);
  }

  dismiss(id: number): void {
    const i = this.list.findIndex((t) => t.id === id);
    if (i >= 0) this.list.splice(i, 1);
  }
}

export const toasts = new Toasts();
