// Asks a community server whether it is there before its address is kept.
import { parseServerAddress } from "./serverAddress";

export const SERVER_UNREACHABLE = "Сервер не отвечает. Проверьте адрес и интернет";
export const SERVER_NOT_OURS = "По этому адресу нет сервера сообщества";
const TIMEOUT_MS = 8000;

/** The origin to keep, or the reason to refuse it (a malformed address, no answer, not our server). */
export async function checkServerAddress(typed: string): Promise<{ ok: true; url: string } | { ok: false; error: string }> {
  const parsed = parseServerAddress(typed);
  if (!parsed.ok) return parsed;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  try {
    const res = await fetch(`${parsed.url}/api/health`, { cache: "no-store", signal: abort.signal });
    let body: unknown = null;
    try {
      body = await res.json();
    } catch {
      // not JSON: not a community server
    }
    const healthy = res.ok && typeof body === "object" && body !== null && (body as { ok?: unknown }).ok === true;
    return healthy ? parsed : { ok: false, error: SERVER_NOT_OURS };
  } catch {
    return { ok: false, error: SERVER_UNREACHABLE };
  } finally {
    clearTimeout(timer);
  }
}
