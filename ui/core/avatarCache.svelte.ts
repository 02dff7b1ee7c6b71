// Object URLs of user pictures, keyed by user id and avatar version; a new version loads a new picture.
import { SvelteMap } from "svelte/reactivity";
import { fetchAvatar } from "./api";

interface AvatarOwner {
  id: string;
  avatar_version: number;
}

class AvatarCache {
  /** key "id:version" → object URL, or null when the server has no picture. */
  private readonly urls = new SvelteMap<string, string | null>();
  private readonly pending = new Set<string>();

  urlFor(user: AvatarOwner | null | undefined): string | null {
    if (!user || !(user.avatar_version > 0)) return null;
    const key = `${user.id}:${user.avatar_version}`;
    if (this.urls.has(key)) return this.urls.get(key) ?? null;
    if (!this.pending.has(key)) this.load(user.id, user.avatar_version, key);
    return null;
  }

  private load(id: string, version: number, key: string): void {
    this.pending.add(key);
    fetchAvatar(id, version).then(
      (blob) => {
        this.pending.delete(key);
        this.urls.set(key, blob ? URL.createObjectURL(blob) : null);
      },
      () => {
        // forgotten, so the next redraw asks again
        this.pending.delete(key);
      },
    );
  }
}

export const avatarCache = new AvatarCache();
