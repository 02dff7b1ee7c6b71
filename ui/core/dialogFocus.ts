// Focus and Enter inside dialogs: a dialog opens with its first field focused, and Enter never runs a
// dangerous action from a focused "Отмена" or close button.

/** What the key handler needs to know about the focused element. */
export interface FocusedElement {
  tagName: string;
  type?: string;
}

const FIELD_SELECTOR = "input:not([type=hidden]):not(:disabled), textarea:not(:disabled), select:not(:disabled)";

/** Input types that are typed into: Enter there submits, as in a form. */
const TEXT_INPUTS = new Set(["", "text", "password", "email", "search", "tel", "url", "number"]);

/**
 * Whether Enter confirms the dialog: on the confirm button itself, in a text field, or with the focus on
 * nothing in particular. On any other button, link or control Enter activates that control instead.
 */
export function enterConfirms(focused: FocusedElement | null, confirmButton: FocusedElement | null | undefined): boolean {
  if (!focused || focused === confirmButton) return true;
  const tag = focused.tagName.toUpperCase();
  if (tag === "TEXTAREA") return false;
  if (tag === "INPUT") return TEXT_INPUTS.has((focused.type ?? "").toLowerCase());
  return !["BUTTON", "A", "SELECT", "SUMMARY"].includes(tag);
}

/** The dialog's first field a user could type into, or null when it has none. */
export function firstField(root: ParentNode): HTMLElement | null {
  for (const el of root.querySelectorAll<HTMLElement>(FIELD_SELECTOR)) {
    const type = el.getAttribute("type");
    if (el.tabIndex < 0 || el.closest("[aria-hidden=true]") || type === "file" || el.getClientRects().length === 0) continue;
    return el;
  }
  return null;
}
