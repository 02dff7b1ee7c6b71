// The hint under "Скрывать приложение в демонстрации". On X11 the program leaves its windows out of
// its own screen share, but cannot keep them out of other programs' captures, and the hint says so. On
// Wayland the desktop's own screen cast shows every window: the option can do nothing there.

export type DesktopPlatform = "mac" | "windows" | "x11" | "wayland";

/** The platform by the page's user agent, unless the host named its windowing system. */
export function platformOf(userAgent: string, hostDesktop: "x11" | "wayland" | null = null): DesktopPlatform {
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "mac";
  if (/Windows/i.test(userAgent)) return "windows";
  return hostDesktop ?? "x11";
}

export const PROTECTION_UNAVAILABLE = "Недоступно в сеансе Wayland: демонстрация рабочего стола показывает все окна";

export function captureProtectionHint(platform: DesktopPlatform): string {
  switch (platform) {
    case "mac":
      return "Зрители не видят окно, скриншоты видят";
    case "windows":
      return "Окно на месте, зрители его не видят";
    case "x11":
      return "Зрители не видят окно, скриншоты других программ видят";
    case "wayland":
      return PROTECTION_UNAVAILABLE;
  }
}
