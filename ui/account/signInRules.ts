// Limits and input rules of the sign-in, registration and password forms.

export const USERNAME_MAX = 24;
export const PASSWORD_MAX = 128;
export const PASSWORD_MIN = 8;
export const INVITE_LENGTH = 16;

/** Latin letters and digits only, upper case, at most 16, in groups of four joined by "-". */
export function normaliseInvite(text: string): string {
  const chars = text.replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, INVITE_LENGTH);
  return (chars.match(/.{1,4}/g) ?? []).join("-");
}
