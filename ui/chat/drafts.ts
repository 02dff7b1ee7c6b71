// Unsent text that outlives a forced sign-out: when the session ends under the user (password changed
// elsewhere, session expired), what they were typing is kept in memory for the page's life and given
// back when the same user opens that channel again. Another user signing in never sees it.

export class Drafts {
  private owner: string | null = null;
  private readonly texts = new Map<string, string>();

  /** Keeps a channel's text for its author; blank text keeps nothing. */
  keep(userId: string, channelId: string, text: string): void {
    if (!text.trim()) return;
    if (this.owner !== userId) this.texts.clear();
    this.owner = userId;
    this.texts.set(channelId, text);
  }

  /** The kept text of a channel for this user ("" when none), handed over once. */
  take(userId: string | null, channelId: string): string {
    if (userId === null) return "";
    if (this.owner !== userId) {
      this.texts.clear();
      this.owner = null;
      return "";
    }
    const text = this.texts.get(channelId) ?? "";
    this.texts.delete(channelId);
    return text;
  }
}

export const drafts = new Drafts();
