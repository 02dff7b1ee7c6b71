// The message bus between server instances that share one store: Redis pub/sub on one channel.
// Every instance publishes on it and receives every message, its own included, in the one order
// Redis received them. A subscriber that reconnects misses what was published meanwhile (pub/sub
// keeps nothing); the instances' periodic state messages make that good for presence.
import { Redis } from "ioredis";

export interface Bus {
  publish(text: string): void;
  /** Called for every message, in the order Redis delivers them. */
  onMessage(handler: (text: string) => void): void;
  /** Called each time the subscription is established; `again` after it was lost. */
  onSubscribed(handler: (again: boolean) => void): void;
  /** The command connection, for counters and scripts beside the channel. */
  readonly redis: Redis;
  ready(): Promise<void>;
  close(): Promise<void>;
}

export class RedisBus implements Bus {
  readonly redis: Redis;
  private readonly sub: Redis;
  private readonly handlers: Array<(text: string) => void> = [];
  private readonly subscribedHandlers: Array<(again: boolean) => void> = [];
  private readonly subscribed: Promise<void>;

  constructor(
    url: string,
    private readonly channel: string,
    log: (line: string) => void,
  ) {
    // Commands fail after two reconnection attempts rather than wait for Redis without end: a limit
    // then counts on this instance alone, and an event published meanwhile is lost (the sockets of
    // the other instances would have missed it anyway while their subscriptions were down).
    this.redis = new Redis(url, { maxRetriesPerRequest: 2, connectionName: "kelvra" });
    this.sub = new Redis(url, { maxRetriesPerRequest: null, connectionName: "kelvra-sub" });
    let down = false;
    for (const r of [this.redis, this.sub]) {
      r.on("error", (err: Error) => {
        if (!down) log(`bus: Redis connection failed (${err.message}); retrying`);
        down = true;
      });
      r.on("ready", () => {
        if (down) log("bus: Redis connection is back");
        down = false;
      });
    }
    this.sub.on("message", (ch: string, text: string) => {
      if (ch !== this.channel) return;
      for (const h of this.handlers) h(text);
    });
    // ioredis subscribes again by itself after a reconnect, which "ready" then announces.
    let first = true;
    const announce = (again: boolean) => {
      for (const h of this.subscribedHandlers) h(again);
    };
    this.sub.on("ready", () => {
      if (!first) announce(true);
    });
    this.subscribed = this.sub.subscribe(this.channel).then(() => {
      first = false;
      announce(false);
    });
  }

  publish(text: string): void {
    this.redis.publish(this.channel, text).catch(() => undefined);
  }

  onMessage(handler: (text: string) => void): void {
    this.handlers.push(handler);
  }

  onSubscribed(handler: (again: boolean) => void): void {
    this.subscribedHandlers.push(handler);
  }

  async ready(): Promise<void> {
    await this.redis.ping();
    await this.subscribed;
  }

  async close(): Promise<void> {
    await Promise.allSettled([this.sub.quit(), this.redis.quit()]);
  }
}
