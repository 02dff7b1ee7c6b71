// Emoji picker data, its placement, and inserting an emoji into the composer's text.

export interface EmojiGroup {
  id: string;
  label: string;
  emoji: string[];
}

/** A group from its space-separated list; an emoji listed twice is kept once. */
export function group(id: string, label: string, list: string): EmojiGroup {
  return { id, label, emoji: [...new Set(list.split(" ").filter(Boolean))] };
}

export const EMOJI_GROUPS: EmojiGroup[] = [
  group(
    "faces",
    "Смайлы",
    "😀 😃 😄 😁 😆 😅 😂 🤣 🙂 😉 😊 😇 🥰 😍 🤩 😘 😗 ☺ 😚 😙 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🤫 🤔 🤐 🤨 😐 😑 😶 😏 😒 🙄 😬 🤥 😌 😔 😪 🤤 😴 😷 🤒 🤕 🤢 🤮 🤧 🥵 🥶 🥴 😵 🤯 🤠 🥳 😎 🤓 🧐 😕 😟 🙁 ☹ 😮 😯 😲 😳 🥺 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓 😩 😫 🥱 😤 😡 😠 🤬 😈 👿 💀 👻 🤡 💩 👽 🤖",
  ),
  group(
    "hands",
    "Жесты",
    "👍 👎 👊 ✊ 🤛 🤜 👏 🙌 👐 🤲 🤝 🙏 ✍ 👌 🤌 🤏 ✌ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝ 👋 🤚 🖐 🖖 💪 🦾 ✋ 🫰 🫱 🫲 🫳 🫴 🫵 🫶",
  ),
  group("hearts", "Сердца", "❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💕 💞 💗 💓 💔 💖 💘 💝 💟 💋 🫶 💌 🩵 🩶 🩷"),
  group(
    "nature",
    "Природа",
    "🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🦅 🦜 🐳 🐬 🐝 🦋 🐢 🐍 🐾 🌹 🌺 🌻 🌼 🌷 💐 🌸 🍀 🌱 🌲 🌳 🌴 🌵 ☀️ 🌙 ⭐ 🌟 ⚡ 🌈 ❄️ 🌍",
  ),
  group(
    "food",
    "Еда",
    "🍎 🍊 🍋 🍌 🍍 🍇 🍓 🍒 🍑 🥭 🍕 🍔 🍟 🌭 🌮 🌯 🍣 🍜 🍝 🍛 🍱 🍰 🍩 🍪 🍫 🍭 🍬 ☕ 🍵 🍺 🍷 🍻 🥤 🍿 🍦 🍧 🍨 🎂 🧁",
  ),
  group(
    "misc",
    "Разное",
    "🔥 ✨ 💯 🎉 🎊 🎁 🏆 🥇 🥈 🥉 💡 💥 💻 📱 📷 🎨 🎵 🎶 ⚽ 🏀 🎾 🎮 🎬 ✈ 🚗 🚲 🚂 🌊 🏖 🏠 ✅ ❌ ❓ ❗ 💬 💭 🔔 🔒 🔓 🚨 ⏰ 📌 📎 ✏️ 📝 📅 🧩",
  ),
];

/** Length in Unicode code points, the unit of every text limit in the composer. */
export function codePoints(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

/** Cuts text to at most `max` code points. */
export function cutCodePoints(s: string, max: number): string {
  if (s.length <= max) return s;
  let out = "";
  let n = 0;
  for (const ch of s) {
    if (n === max) break;
    out += ch;
    n++;
  }
  return out;
}

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/**
 * Replaces the selection [start, end) (UTF-16 offsets) with the emoji, widening the selection so that
 * it never splits a surrogate pair. Null when the result would exceed `limit` code points.
 */
export function insertEmoji(
  text: string,
  start: number,
  end: number,
  emoji: string,
  limit: number,
): { text: string; caret: number } | null {
  let s = Math.max(0, Math.min(start, text.length));
  let e = Math.max(s, Math.min(end, text.length));
  if (s > 0 && s < text.length && isLow(text.charCodeAt(s)) && isHigh(text.charCodeAt(s - 1))) s--;
  if (e > 0 && e < text.length && isHigh(text.charCodeAt(e - 1)) && isLow(text.charCodeAt(e))) e++;
  const before = text.slice(0, s);
  const after = text.slice(e);
  if (codePoints(before) + codePoints(after) + codePoints(emoji) > limit) return null;
  return { text: before + emoji + after, caret: s + emoji.length };
}

export const PICKER_WIDTH = 328;
export const PICKER_HEIGHT = 300;

/** Emoji picker placement against its button, in viewport coordinates. */
export function placePicker(
  button: { top: number; bottom: number; right: number },
  viewport: { width: number; height: number },
): { left: number; top: number } {
  let top = button.top - PICKER_HEIGHT - 8;
  if (top < 8) top = Math.min(button.bottom + 8, viewport.height - 80 - PICKER_HEIGHT);
  top = Math.max(8, top);
  let left = Math.min(button.right, viewport.width - 8) - PICKER_WIDTH;
  left = Math.max(8, left);
  return { left, top };
}
