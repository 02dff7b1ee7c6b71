// Push-to-talk key texts: "Control+Alt+KeyA", "F9", "Shift+Numpad1". Modifiers come first, in the order
// Control, Alt, Shift, Super, each at most once; the last part is the key's physical code as the
// browser names it, never a modifier key. Building a text from a key press and showing it to the user
// live with the settings (`shortcutFromEvent`, `shortcutDisplay` in ui/core); this module reads texts.
export const PTT_MODIFIERS = ["Control", "Alt", "Shift", "Super"] as const;
export type PttModifier = (typeof PTT_MODIFIERS)[number];

export interface PttKey {
  modifiers: PttModifier[];
  code: string;
}

const MODIFIER_KEY_CODE = /^(Control|Shift|Alt|Meta|OS)(Left|Right)$|^(AltGraph|CapsLock|NumLock|Fn|FnLock)$/;
const KEY_CODE = /^[A-Z][A-Za-z0-9]*$/;

/** Parses a key text; throws an Error with a clear message when it is not one. */
export function parsePttKey(text: string): PttKey {
  const parts = text.split("+");
  const code = parts.pop() ?? "";
  const modifiers: PttModifier[] = [];
  let order = -1;
  for (const part of parts) {
    const index = PTT_MODIFIERS.indexOf(part as PttModifier);
    if (index < 0) throw new Error(`Неизвестный модификатор «${part}» в клавише «${text}»`);
    if (index <= order) throw new Error(`Модификаторы клавиши «${text}» повторяются или идут не по порядку`);
    order = index;
    modifiers.push(part as PttModifier);
  }
  if (!KEY_CODE.test(code) || MODIFIER_KEY_CODE.test(code) || PTT_MODIFIERS.includes(code as PttModifier)) {
    throw new Error(`Клавиша «${text}» не подходит для рации`);
  }
  return { modifiers, code };
}

/** The physical code of a key text: its last "+"-separated part. */
export function pttKeyCode(text: string): string {
  const parts = text.split("+");
  return parts[parts.length - 1] ?? "";
}
