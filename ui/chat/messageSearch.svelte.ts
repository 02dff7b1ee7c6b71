// The search box's state: the query, the latest answer (older answers that arrive late are dropped),
// and whether it is on its way or failed.
import { api } from "../core/api";
import { normalizeMessage, type Message } from "./records";

export const SEARCH_DELAY_MS = 250;

export class MessageSearch {
  query = $state("");
  results: Message[] = $state.raw([]);
  terms: string[] = $state.raw([]);
  loading = $state(false);
  failed = $state(false);
  /** The query the results belong to ("" before any answer). */
  answered = $state("");
  private timer: ReturnType<typeof setTimeout> | null = null;
  private asked = 0;

  constructor(private readonly fetch: (q: string) => Promise<unknown> = (q) => api.get(`/search?q=${encodeURIComponent(q)}`)) {}

  /** The query changed: asked again once typing pauses. */
  set(query: string): void {
    this.query = query;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!query.trim()) {
      this.asked += 1;
      this.reset();
      return;
    }
    this.timer = setTimeout(() => void this.run(query), SEARCH_DELAY_MS);
  }

  clear(): void {
    this.set("");
  }

  private reset(): void {
    this.results = [];
    this.terms = [];
    this.loading = false;
    this.failed = false;
    this.answered = "";
  }

  private async run(query: string): Promise<void> {
    const ask = ++this.asked;
    this.loading = true;
    this.failed = false;
    try {
      const reply = (await this.fetch(query.trim())) as { results?: unknown; terms?: unknown };
      if (ask !== this.asked) return;
      this.results = Array.isArray(reply.results) ? reply.results.map(normalizeMessage) : [];
      this.terms = Array.isArray(reply.terms) ? reply.terms.filter((t): t is string => typeof t === "string") : [];
      this.answered = query;
    } catch {
      if (ask === this.asked) this.failed = true;
    } finally {
      if (ask === this.asked) this.loading = false;
    }
  }
}
