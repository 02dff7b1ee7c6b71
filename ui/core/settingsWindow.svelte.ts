// Which settings tab is open, if any. The window opens on a valid tab id, else on the account tab.

export type SettingsTab = "account" | "voice" | "video" | "app" | "admin";
const TABS: readonly SettingsTab[] = ["account", "voice", "video", "app", "admin"];

class SettingsWindow {
  tab: SettingsTab | null = $state(null);

  open(tab: string = "account"): void {
    this.tab = (TABS as readonly string[]).includes(tab) ? (tab as SettingsTab) : "account";
  }

  close(): void {
    this.tab = null;
  }
}

export const settingsWindow = new SettingsWindow();
