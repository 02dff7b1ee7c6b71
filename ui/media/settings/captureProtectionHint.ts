// The hint under "Скрывать приложение в демонстрации". On X11 the program leaves its windows out of
// its own screen share, but cannot keep them out of other programs' captures, and the hint says so.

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
      return "Зрители не видят окно, скриншоты других программ видят";
  }
}
