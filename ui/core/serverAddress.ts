// The community server's address as a person types it: http or https, a host, an optional port and
// nothing else. Without a scheme, https is assumed. Pure: no storage, no network.

export type AddressCheck = { ok: true; url: string } | { ok: false; error: string };

export const ADDRESS_EMPTY = "Укажите адрес сервера";
export const ADDRESS_INVALID = "Неверный адрес сервера. Пример: https://chat.example.org";
export const ADDRESS_SCHEME = "Адрес должен начинаться с http:// или https://";
export const ADDRESS_EXTRA = "Укажите только адрес сервера: схема, хост и порт";

export function parseServerAddress(typed: string): AddressCheck {
  const text = typed.trim();
  if (!text) return { ok: false, error: ADDRESS_EMPTY };
  const schemeMatch = /^([a-z][a-z0-9+.-]*):\/\//i.exec(text);
  if (schemeMatch && !/^https?$/i.test(schemeMatch[1] as string)) return { ok: false, error: ADDRESS_SCHEME };
  if (!schemeMatch && /^[a-z][a-z0-9+.-]*:(?!\d)/i.test(text)) return { ok: false, error: ADDRESS_SCHEME };
  let url: URL;
  try {
    url = new URL(schemeMatch ? text : `https://${text}`);
  } catch {
    return { ok: false, error: ADDRESS_INVALID };
  }
  if (!url.hostname || /\s/.test(text)) return { ok: false, error: ADDRESS_INVALID };
  if (url.username || url.password || url.search || url.hash || (url.pathname !== "/" && url.pathname !== "")) {
    return { ok: false, error: ADDRESS_EXTRA };
  }
  return { ok: true, url: url.origin };
}

/** What the sign-in card shows: the host and a port that is not the scheme's default. */
export function serverLabel(base: string): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}
