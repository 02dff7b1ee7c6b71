// The hint under "Скрывать приложение в демонстрации". X11 has no way to keep a window out of other
// programs' captures, so there the switch is kept for the setting's sake and the hint says so.

export type DesktopPlatform = "mac" | "windows" | "x11";

export function platformOf(userAgent: string): DesktopPlatform {
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "mac";
  if (/Windows/i.test(userAgent)) return "windows";
  return "x11";
}

export function captureProtectionHint(platform: DesktopPlatform): string {
  switch (platform) {
    case "mac":
      return "Зрители не видят окно, скриншоты видят";
    case "windows":
      return "Окно на месте, зрители его не видят";
    case "x11":
      return "В X11 не действует: зрители видят окно";
  }
}
