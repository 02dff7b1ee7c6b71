// The words of a message as the search index keeps them: lower case, ё as е, each Russian or English
// word cut to its stem (Snowball), so "демонстрация" finds "демонстрации" and "shared" finds "sharing".
import snowball from "snowball-stemmers";

const russian = snowball.newStemmer("russian");
const english = snowball.newStemmer("english");

const WORD = /[\p{L}\p{N}]+/gu;
const CYRILLIC = /\p{Script=Cyrillic}/u;
const LATIN = /\p{Script=Latin}/u;

function stem(word: string): string {
  if (CYRILLIC.test(word)) return russian.stem(word);
  if (LATIN.test(word)) return english.stem(word);
  return word;
}

/** The stems of a text's words, in order (repeats kept). */
export function searchTerms(text: string): string[] {
  const words = text.toLowerCase().replaceAll("ё", "е").match(WORD) ?? [];
  return words.map(stem).filter((w) => w.length > 0);
}

/**
 * A stem as SQLite's full-text tokenizer stores it (unicode61, remove_diacritics 2): Latin letters
 * lose their accents ("café" is "cafe"), other scripts keep theirs ("й" stays). For an index that
 * takes the stems as they are given.
 */
export function indexedForm(term: string): string {
  return term.normalize("NFD").replace(/(\p{Script=Latin})\p{M}+/gu, "$1").normalize("NFC");
}
