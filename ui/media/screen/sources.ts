// Capture sources as the picker and the shares name them: source keys (the key of the stored names),
// labels, sound modes, the frame pump's cadence and the picker rows' detail line.
import { monitorSourceKey, windowSourceKey } from "../../core/settings";
import { LABEL_MAX } from "../stage/streams";

export interface CaptureSource {
  kind: "screen" | "window";
  id: number;
  name: string;
  appName?: string;
  width: number;
  height: number;
  primary?: boolean;
  /** A window's process; 0 when the desktop does not tell which application shows it. */
  pid?: number;
}

/** The row the host lists first where the system's own dialog chooses the sources (Wayland's portal). */
export interface SystemPickerRow {
  kind: "portal";
  /** Whether that dialog can give a window. */
  windows: boolean;
}

/** What `list_sources` answers. */
export type SourceListRow = CaptureSource | SystemPickerRow;

export interface SourceListing {
  sources: CaptureSource[];
  /** Present where the system's dialog chooses: the sources are then only those chosen so far. */
  systemPicker: SystemPickerRow | null;
}

export function splitSources(rows: readonly SourceListRow[]): SourceListing {
  let systemPicker: SystemPickerRow | null = null;
  const sources: CaptureSource[] = [];
  for (const row of rows) {
    if (row.kind === "portal") systemPicker = { kind: "portal", windows: row.windows === true };
    else sources.push(row);
  }
  return { sources, systemPicker };
}

/** The button that opens the system's dialog: a window is offered only where the dialog can give one. */
export function systemPickerText(row: SystemPickerRow): string {
  return row.windows ? "Выбрать экран или окно…" : "Выбрать экран…";
}

/** The picker's empty text on a tab. */
export function pickerEmptyText(tab: "screens" | "windows", systemPicker: SystemPickerRow | null): string {
  if (systemPicker) return tab === "screens" ? "Экран ещё не выбран" : "Окно ещё не выбрано";
  return tab === "screens" ? "Ищем мониторы…" : "Открытых окон не видно";
}

export { fnv1a32 } from "../../core/settings";

/** Source key: the stored names' key of a window or a monitor. */
export function sourceKey(s: CaptureSource): string {
  return s.kind === "window" ? windowSourceKey(s.appName ?? "", s.name) : monitorSourceKey(s.name, s.width, s.height, s.id);
}

export function audioMode(s: Pick<CaptureSource, "kind">): "app" | "system" {
  return s.kind === "window" ? "app" : "system";
}

/**
 * A window chosen in the system's dialog on a desktop that does not tell which application shows it
 * (nor so where it is): its application's sound cannot be told from the others', so it has none (never
 * the whole mix), and no ink is shown over it.
 */
export function windowAppUnknown(s: Pick<CaptureSource, "kind" | "pid">): boolean {
  return s.kind === "window" && s.pid === 0;
}

export const WINDOW_SOUND_UNKNOWN_TEXT = "Звук этого окна передать нельзя: рабочий стол не сообщает, какой программе оно принадлежит";

export function isWindowId(id: number): boolean {
  return id >= 0x40000000;
}

/** The label a share gets when none is given: a window's title, a monitor "Экран " + id. */
export function defaultShareLabel(s: CaptureSource): string {
  return (s.kind === "window" ? s.name.trim() : `Экран ${s.id}`).slice(0, LABEL_MAX);
}

/** The label a share starts with: the given text (or the source name) trimmed and cut, else the default. */
export function shareLabel(s: CaptureSource, given: string | undefined): string {
  const text = (given ?? s.name).trim().slice(0, LABEL_MAX);
  return text || defaultShareLabel(s);
}

/** A rename's text: trimmed and cut, or "Экран " + id when empty. */
export function renamedLabel(id: number, text: string): string {
  return text.trim().slice(0, LABEL_MAX) || `Экран ${id}`;
}

/** The picker's default name: window title, else app name, else "Окно"; monitor "Экран " + position. */
export function pickerDefaultName(s: CaptureSource, position: number): string {
  if (s.kind === "window") return (s.name.trim() || (s.appName ?? "").trim() || "Окно").slice(0, LABEL_MAX);
  return `Экран ${position}`;
}

/** The icon a picker row shows while it has no preview image. */
export function pickerIcon(s: Pick<CaptureSource, "kind">): "window" | "monitor" {
  return s.kind === "window" ? "window" : "monitor";
}

export function pickerDetail(s: CaptureSource): string {
  const size = `${s.width}×${s.height}`;
  if (s.kind === "window") {
    const app = (s.appName ?? "").trim();
    return app ? `${app} · ${s.name} · ${size}` : `${s.name} · ${size}`;
  }
  return `${s.name}${s.primary ? " · основной" : ""} · ${size}`;
}

/** The frame pump's period for a frame rate: max(16, round(1000 / fps)) ms. */
export function pumpIntervalMs(fps: number): number {
  return Math.max(16, Math.round(1000 / fps));
}

export function contentHint(fps: number): "motion" | "detail" {
  return fps >= 60 ? "motion" : "detail";
}

/** The toast when a shared source went away. */
export function sourceClosedText(id: number): string {
  return isWindowId(id) ? "Окно закрыто — демонстрация остановлена" : "Источник закрыт — демонстрация остановлена";
}

export function shareFailureText(message: string): string {
  return message ? `Не удалось показать экран: ${message}` : "Не удалось показать экран";
}

export function soundFailureText(message: string): string {
  return message.includes("AUDIO_UNAVAILABLE") ? "Звук демонстрации недоступен на этой системе" : "Не удалось передать звук демонстрации";
}

/** A sound poll failure that means the capture is gone. */
export function soundGone(message: string): boolean {
  return message.includes("SOURCE_CLOSED") || message.includes("не запущен");
}
