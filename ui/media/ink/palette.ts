// The eight ink colours and how a drawer's colour is chosen.
import { fnv1a32 as fnv1a } from "../../core/settings";

export interface InkColor {
  color: string;
  name: string;
}

export const INK_PALETTE: readonly InkColor[] = [
  { color: "#ff3b30", name: "Красный" },
  { color: "#ff8a00", name: "Оранжевый" },
  { color: "#e6a100", name: "Жёлтый" },
  { color: "#00c853", name: "Зелёный" },
  { color: "#00b0ff", name: "Голубой" },
  { color: "#5b6cff", name: "Синий" },
  { color: "#c04dff", name: "Фиолетовый" },
  { color: "#ff2d8a", name: "Розовый" },
];

export { fnv1a };

export function isColorIndex(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value < INK_PALETTE.length;
}

/** The palette index an identity draws with unless it chose one. */
export function defaultColorIndex(identity: string): number {
  return fnv1a(identity) % INK_PALETTE.length;
}

/** The local user's colour: the chosen index when valid, else the default of the own identity. */
export function ownColorIndex(chosen: unknown, ownIdentity: string): number {
  return isColorIndex(chosen) ? chosen : defaultColorIndex(ownIdentity);
}

export function colorText(index: number): string {
  return INK_PALETTE[index]!.color;
}

/** A stroke's colour text: a palette entry, else the drawer's default colour. */
export function strokeColor(color: string | null | undefined, drawer: string): string {
  return color && INK_PALETTE.some((c) => c.color === color) ? color : colorText(defaultColorIndex(drawer));
}
