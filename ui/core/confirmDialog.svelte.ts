// One confirmation at a time: a new request resolves the showing one with false.

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  /** Run on confirm; the dialog stays open with its message when it fails. */
  action?: () => Promise<unknown>;
}

export interface ShownRequest extends Required<Omit<ConfirmRequest, "action">> {
  id: number;
  action?: () => Promise<unknown>;
}

const ACTION_FAILED = "Не удалось выполнить действие";

class ConfirmDialog {
  current: ShownRequest | null = $state(null);
  busy = $state(false);
  error = $state("");
  private resolveCurrent: ((ok: boolean) => void) | null = null;
  private nextId = 1;

  ask(request: ConfirmRequest): Promise<boolean> {
    this.finish(false);
    const shown: ShownRequest = {
      id: this.nextId++,
      title: request.title,
      message: request.message,
      confirmLabel: request.confirmLabel ?? "Подтвердить",
      cancelLabel: request.cancelLabel ?? "Отмена",
      danger: request.danger ?? false,
    };
    if (request.action) shown.action = request.action;
    return new Promise<boolean>((resolve) => {
      this.current = shown;
      this.busy = false;
      this.error = "";
      this.resolveCurrent = resolve;
    });
  }

  /** Cancel, the close button or the backdrop (ignored while busy). */
  cancel(): void {
    if (this.busy) return;
    this.finish(false);
  }

  async confirm(): Promise<void> {
    const shown = this.current;
    if (!shown || this.busy) return;
    if (!shown.action) {
      this.finish(true);
      return;
    }
    this.busy = true;
    this.error = "";
    try {
      await shown.action();
      if (this.current === shown) this.finish(true);
    } catch (err) {
      if (this.current !== shown) return;
      const text = err instanceof Error && err.message ? err.message : typeof err === "string" && err ? err : ACTION_FAILED;
      this.error = text;
      this.busy = false;
    }
  }

  /** Resolves whatever is showing with `ok` and closes it (also used when the dialog view goes away). */
  finish(ok: boolean): void {
    const resolve = this.resolveCurrent;
    this.resolveCurrent = null;
    this.current = null;
    this.busy = false;
    this.error = "";
    resolve?.(ok);
  }
}

export const confirmDialog = new ConfirmDialog();
