// Which words of a found message to mark: those whose folded form (lower case, ё as е) starts with one
// of the query's stems, as the server matched them.

export interface Segment {
  text: string;
  mark: boolean;
}

const WORD = /[\p{L}\p{N}]+/gu;
const fold = (s: string) => s.toLowerCase().replaceAll("ё", "е");

export function highlightSegments(text: string, terms: readonly string[]): Segment[] {
  const stems = terms.map(fold).filter((t) => t.length > 0);
  const out: Segment[] = [];
  let at = 0;
  const push = (t: string, mark: boolean) => {
    if (!t) return;
    const last = out[out.length - 1];
    if (last && last.mark === mark) last.text += t;
    else out.push({ text: t, mark });
  };
  for (const m of text.matchAll(WORD)) {
    const word = m[0];
    push(text.slice(at, m.index), false);
    push(word, stems.some((s) => fold(word).startsWith(s)));
    at = m.index + word.length;
  }
  push(text.slice(at), false);
  return out;
}

/** A window of a long text around its first marked word, with "…" where it was cut. */
export function snippet(segments: readonly Segment[], around = 80): Segment[] {
  const total = segments.reduce((n, s) => n + s.text.length, 0);
  if (total <= around * 2) return [...segments];
  let offset = 0;
  let first = 0;
  for (const s of segments) {
    if (s.mark) {
      first = offset;
      break;
    }
    offset += s.text.length;
  }
  const from = Math.max(0, first - around);
  const to = Math.min(total, from + around * 2);
  const out: Segment[] = [];
  let pos = 0;
  for (const s of segments) {
    const [a, b] = [Math.max(from, pos), Math.min(to, pos + s.text.length)];
    if (a < b) out.push({ text: s.text.slice(a - pos, b - pos), mark: s.mark });
    pos += s.text.length;
  }
  if (from > 0) out.unshift({ text: "…", mark: false });
  if (to < total) out.push({ text: "…", mark: false });
  return out;
}
