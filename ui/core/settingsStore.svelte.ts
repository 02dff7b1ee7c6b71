// The local settings as observable state: loaded once when the UI starts, saved whole after every change.
import {
  SETTINGS_KEY,
  STRIP_COLLAPSED_KEY,
  RECENT_EMOJI_KEY,
  type Settings,
  loadSettingsText,
  clampVolume,
  normaliseScreenName,
  streamVolumeKey,
  parseRecentEmoji,
  withRecentEmoji,
} from "./settings";
import { readStorage, writeStorage } from "./storage";
import { announceSettingsChange, changeKindsOf } from "./settingsChanges";

class SettingsStore {
  data: Settings = $state(loadSettingsText(readStorage(SETTINGS_KEY)));

  private save(): void {
    writeStorage(SETTINGS_KEY, JSON.stringify($state.snapshot(this.data)));
  }

  update(patch: Partial<Settings>): void {
    Object.assign(this.data, patch);
    this.save();
  }

  userVolume(userId: string): number {
    return clampVolume(this.data.userVolumes?.[userId]);
  }

  setUserVolume(userId: string, volume: number): void {
    this.data.userVolumes = { ...this.data.userVolumes, [userId]: clampVolume(volume) };
    this.save();
  }

  userMuted(userId: string): boolean {
    return this.data.userMuted?.[userId] === true;
  }

  setUserMuted(userId: string, muted: boolean): void {
    this.data.userMuted = { ...this.data.userMuted, [userId]: muted };
    this.save();
  }

  streamVolume(key: string): number {
    return clampVolume(this.data.streamVolumes?.[key]);
  }

  setStreamVolume(key: string, volume: number): void {
    this.data.streamVolumes = { ...this.data.streamVolumes, [key]: clampVolume(volume) };
    this.save();
  }

  /**
   * Volume of a person's screen-sound track: its own key first, then the person's ":screen" key, else 1.
   */
  streamVolumeFor(identity: string, trackName: string): number {
    const map = this.data.streamVolumes ?? {};
    const exact = streamVolumeKey(identity, trackName);
    if (Object.prototype.hasOwnProperty.call(map, exact)) return clampVolume(map[exact]);
    const shared = `${identity}:screen`;
    if (exact !== shared && Object.prototype.hasOwnProperty.call(map, shared)) return clampVolume(map[shared]);
    return 1;
  }

  screenName(sourceKey: string): string | undefined {
    const v = this.data.screenNames?.[sourceKey];
    return typeof v === "string" && v.trim() ? v : undefined;
  }

  setScreenName(sourceKey: string, name: string): void {
    const next = { ...this.data.screenNames };
    const n = normaliseScreenName(name);
    if (n) next[sourceKey] = n;
    else delete next[sourceKey];
    this.data.screenNames = next;
    this.save();
  }
}

export const settingsStore = new SettingsStore();

/** A settings control's write: stores the fields at once, then tells the parts concerned. */
export function applySettings(patch: Partial<Settings>): void {
  settingsStore.update(patch);
  for (const kind of changeKindsOf(patch)) announceSettingsChange(kind);
}

/** Call-strip state: "1" means collapsed, anything else (or unreadable storage) not. */
export function readStripCollapsed(): boolean {
  return readStorage(STRIP_COLLAPSED_KEY) === "1";
}

export function writeStripCollapsed(collapsed: boolean): void {
  writeStorage(STRIP_COLLAPSED_KEY, collapsed ? "1" : "0");
}

export function readRecentEmoji(): string[] {
  return parseRecentEmoji(readStorage(RECENT_EMOJI_KEY));
}

/** The recently used emoji as views show them: a view that reads `list` redraws when one is recorded. */
class RecentEmoji {
  list: string[] = $state(readRecentEmoji());
}

export const recentEmoji = new RecentEmoji();

/** Records an emoji as most recent and returns the new list. */
export function recordRecentEmoji(emoji: string): string[] {
  const list = withRecentEmoji(readRecentEmoji(), emoji);
  writeStorage(RECENT_EMOJI_KEY, JSON.stringify(list));
  recentEmoji.list = list;
  return list;
}
