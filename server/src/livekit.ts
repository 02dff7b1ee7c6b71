// The LiveKit side: access tokens for a channel's room, webhook verification, and the room-service
// calls the server makes on its own (ending a deleted channel's room, removing a disabled user).
import { AccessToken, RoomServiceClient, WebhookReceiver, type WebhookEvent } from "livekit-server-sdk";
import type { Config } from "./config.ts";
import type { Member } from "./voice.ts";

const TOKEN_TTL_SEC = 6 * 3600;

export class LiveKit {
  private readonly rooms: RoomServiceClient;
  private readonly receiver: WebhookReceiver;

  constructor(private readonly config: Config) {
    this.rooms = new RoomServiceClient(config.livekitApiUrl, config.livekitKey, config.livekitSecret);
    this.receiver = new WebhookReceiver(config.webhookKey, config.webhookSecret);
  }

  get url(): string {
    return this.config.livekitUrl;
  }

  /** Joins the channel's room as the user: publish, subscribe, send data, update own attributes. */
  async token(channelId: string, userId: string, username: string): Promise<string> {
    const at = new AccessToken(this.config.livekitKey, this.config.livekitSecret, { identity: userId, name: username, ttl: TOKEN_TTL_SEC });
    at.addGrant({
      roomJoin: true,
      room: channelId,
      canPublish: true,
      canSubscribe: true,
      canPublishData: true,
      canUpdateOwnMetadata: true,
    });
    return at.toJwt();
  }

  /** The event, when the signature in the Authorization header matches the body; throws otherwise. */
  verifyWebhook(body: string, authHeader: string | undefined): Promise<WebhookEvent> {
    return this.receiver.receive(body, authHeader);
  }

  async endRoom(channelId: string): Promise<void> {
    await this.rooms.deleteRoom(channelId);
  }

  async removeParticipant(channelId: string, userId: string): Promise<void> {
    await this.rooms.removeParticipant(channelId, userId);
  }

  /** Current members of every room, to start from the truth after a restart. */
  async members(): Promise<Member[]> {
    const out: Member[] = [];
    for (const room of await this.rooms.listRooms()) {
      for (const p of await this.rooms.listParticipants(room.name)) out.push({ room: room.name, identity: p.identity, sid: p.sid });
    }
    return out;
  }
}
