// Asks a community server whether it is there before its address is kept.
import { parseServerAddress } from "./serverAddress";

export const SERVER_UNREACHABLE = "Сервер не отвечает. Проверьте адрес и интернет";
export const SERVER_NOT_OURS = "По этому адресу нет сервера сообщества";
const TIMEOUT_MS = 8000;

/** The server's health answer (null: no answer, or not JSON), within the check's time limit. */
async function readHealth(url: string): Promise<{ status: boolean; body: unknown } | null> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  try {
    const res = await fetch(`${url}/api/health`, { cache: "no-store", signal: abort.signal });
    let body: unknown = null;
    try {
      body = await res.json();
    } catch {
      // not JSON: not a community server
    }
    return { status: res.ok, body };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

const healthy = (h: { status: boolean; body: unknown }): boolean =>
  h.status && typeof h.body === "object" && h.body !== null && (h.body as { ok?: unknown }).ok === true;

/** The origin to keep, or the reason to refuse it (a malformed address, no answer, not our server). */
export async function checkServerAddress(typed: string): Promise<{ ok: true; url: string } | { ok: false; error: string }> {
  const parsed = parseServerAddress(typed);
  if (!parsed.ok) return parsed;
  const h = await readHealth(parsed.url);
  if (!h) return { ok: false, error: SERVER_UNREACHABLE };
  return healthy(h) ? parsed : { ok: false, error: SERVER_NOT_OURS };
}

/** Whether the server at `url` also serves the web client at its own address (false when unknown). */
export async function servesWebClient(url: string): Promise<boolean> {
  const h = await readHealth(url);
  return !!h && healthy(h) && (h.body as { web?: unknown }).web === true;
}
