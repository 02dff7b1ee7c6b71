// Choices and hints of the voice tab.
import type { InputMode, NoiseMode } from "../../core/settings";

export const NOISE_MODES: readonly { value: NoiseMode; label: string; hint: string }[] = [
  { value: "off", label: "Выкл", hint: "Звук микрофона как есть" },
  { value: "standard", label: "Стандарт", hint: "Убирает ровный шум вокруг" },
  { value: "enhanced", label: "Усиленное", hint: "Сильнее давит шум, чем стандарт" },
];

export const INPUT_MODES: readonly { value: InputMode; label: string; hint: string }[] = [
  { value: "always", label: "Всегда", hint: "Вас слышно всё время в звонке" },
  { value: "vad", label: "По голосу", hint: "Микрофон открывается, когда вы говорите" },
  { value: "ptt", label: "Рация", hint: "Слышно, только пока зажата клавиша" },
];

export function hintOf<T extends string>(options: readonly { value: T; hint: string }[], value: T): string {
  return options.find((o) => o.value === value)?.hint ?? "";
}

/** Slider read-out of a volume: the rounded percentage. */
export function percent(value: number): string {
  return `${Math.round(value * 100)}%`;
}
