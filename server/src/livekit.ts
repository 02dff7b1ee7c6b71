// The LiveKit side: access tokens for a channel's room, webhook verification, and the room-service
// calls the server makes on its own (ending a deleted channel's room, removing a disabled user).
import { AccessToken, RoomServiceClient, WebhookReceiver, type WebhookEvent } from "livekit-server-sdk";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import type { Config, KeyPair } from "./config.ts";
import type { Member } from "./voice.ts";

/**
 * Tokens only open the door: LiveKit renews a connected participant's token itself, so a short
 * lifetime costs members nothing and leaves a kept token useless soon after it was handed out.
 */
export const TOKEN_TTL_SEC = 5 * 60;

const KEYS_FILE = "livekit-keys";

/**
 * The API key pair when none is configured: a random one kept in the data folder as "KEY SECRET"
 * (the file serve.sh writes too), never a well-known development pair anyone could sign with.
 */
export function dataFolderKeys(dataDir: string, log: (line: string) => void): KeyPair {
  const file = path.join(dataDir, KEYS_FILE);
  try {
    const [key, secret] = fs.readFileSync(file, "utf8").trim().split(/\s+/);
    if (key && secret) {
      fs.chmodSync(file, 0o600);
      return { key, secret };
    }
  } catch {
    // first start without configured keys
  }
  const pair = { key: "API" + crypto.randomBytes(6).toString("hex"), secret: crypto.randomBytes(24).toString("hex") };
  fs.writeFileSync(file, `${pair.key} ${pair.secret}\n`, { mode: 0o600 });
  log(`LiveKit keys: none configured, made a random pair in ${file}; give LiveKit the same pair (keys: ${pair.key}: <secret from that file>)`);
  return pair;
}

export class LiveKit {
  private readonly rooms: RoomServiceClient;
  private readonly receiver: WebhookReceiver;

  constructor(
    private readonly config: Config,
    private readonly keys: KeyPair,
    webhookKeys: KeyPair,
  ) {
    this.rooms = new RoomServiceClient(config.livekitApiUrl, keys.key, keys.secret);
    this.receiver = new WebhookReceiver(webhookKeys.key, webhookKeys.secret);
  }

  get url(): string {
    return this.config.livekitUrl;
  }

  /** Joins the channel's room as the user: publish, subscribe, send data, update own attributes. */
  async token(channelId: string, userId: string, username: string): Promise<string> {
    const at = new AccessToken(this.keys.key, this.keys.secret, { identity: userId, name: username, ttl: TOKEN_TTL_SEC });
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

  /** Names of the rooms LiveKit has now. */
  async roomNames(): Promise<string[]> {
    return (await this.rooms.listRooms()).map((r) => r.name);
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
