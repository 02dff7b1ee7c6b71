// Finds web addresses in message text so the list can make them links.

export type TextPart = { kind: "text"; text: string } | { kind: "link"; text: string };

// An address runs from "http://" or "https://" up to the next blank or one of < > " '.
const ADDRESS = /https?:\/\/[^\s<>"']+/gi;
const TRAILING = /[.,;:!?)\]]+$/;

/** Splits text into plain runs and links; punctuation that ends an address stays plain text. */
export function splitLinks(body: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const match of body.matchAll(ADDRESS)) {
    const start = match.index ?? 0;
    const url = match[0].replace(TRAILING, "");
    // "http://" followed only by punctuation is not an address.
    if (!/^https?:\/\/./i.test(url)) continue;
    if (start > last) parts.push({ kind: "text", text: body.slice(last, start) });
    parts.push({ kind: "link", text: url });
    last = start + url.length;
  }
  if (last < body.length) parts.push({ kind: "text", text: body.slice(last) });
  return parts;
}
