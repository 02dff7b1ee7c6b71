// Voice rooms: who is in each, tokens for joining, and LiveKit's webhooks that tell us.
import { readBody } from "../http/body.ts";
import type { Router } from "../http/router.ts";
import { unauthorized } from "../errors.ts";
import type { Services } from "../services.ts";
import { mayUseVoice } from "../store/users.ts";
import { channelOr404 } from "./channels.ts";

export function registerVoiceRoutes(r: Router, s: Services): void {
  r.add("GET", "/api/voice", "user", () => s.voice.snapshot());

  r.add("POST", "/api/channels/:id/voice-token", "user", async ({ params, caller }) => {
    const channel = await channelOr404(s, params.id!);
    return { url: s.livekit.url, token: await s.livekit.token(channel.id, caller.userId, caller.username) };
  });

  r.add("POST", "/livekit/webhook", "open", async ({ req }) => {
    const body = (await readBody(req, 1024 * 1024, "Слишком большой запрос")).toString("utf8");
    let event;
    try {
      event = await s.livekit.verifyWebhook(body, req.headers.authorization);
    } catch {
      throw unauthorized("Подпись вебхука не сходится", "invalid_signature");
    }
    const room = event.room?.name;
    if (!room) return undefined;
    if (!(await s.channels.get(room))) return undefined; // rooms that are not ours
    const p = event.participant;
    switch (event.event) {
      case "participant_joined": {
        if (!p) break;
        // A token outlives the account's right to use it: a disabled, deleted or not yet activated
        // account is taken out of the room again.
        const user = await s.users.get(p.identity);
        if (mayUseVoice(user)) {
          s.voice.joined(room, p.identity, p.sid);
        } else {
          s.log(`voice: removing ${p.identity} from room ${room}: ${user ? "account not allowed" : "no such account"}`);
          s.livekit.removeParticipant(room, p.identity).catch((e) => s.log(`voice: could not remove ${p.identity}: ${String(e)}`));
        }
        break;
      }
      case "participant_left":
      case "participant_connection_aborted":
        if (p) s.voice.leftRoom(room, p.identity, p.sid);
        break;
      case "room_finished":
        s.voice.roomFinished(room);
        break;
      default:
        break;
    }
    return undefined;
  });
}

