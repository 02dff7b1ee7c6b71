// The keys of a name edited in place: Enter commits, Escape cancels (and is kept from closing the
// window around it), and leaving the field commits — except the blur that follows an Escape.

export class InlineEditKeys {
  private skipBlur = false;

  /**
   * @param busy  true while a commit is in flight; Escape then does nothing.
   * @param cancel  ends the edit without saving.
   */
  constructor(
    private readonly busy: () => boolean,
    private readonly cancel: () => void,
  ) {}

  /** Called when an edit starts, so a stale Escape does not swallow its blur. */
  start(): void {
    this.skipBlur = false;
  }

  keydown(e: KeyboardEvent, commit: () => void): void {
    if (e.key === "Enter") {
      e.preventDefault();
      commit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (this.busy()) return;
      this.skipBlur = true;
      this.cancel();
    }
  }

  blur(commit: () => void): void {
    if (this.skipBlur) {
      this.skipBlur = false;
      return;
    }
    commit();
  }
}
