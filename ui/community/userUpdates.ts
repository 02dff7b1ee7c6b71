// A changed record of the signed-in user (after an avatar upload or removal) goes to every store that
// shows users: the session and the community's user table.
import { authSession } from "../core/authSession.svelte";
import { communityStore } from "./communityStore.svelte";
import type { User } from "../core/types";

export function applyUserEverywhere(user: User): void {
  authSession.updateUser(user);
  communityStore.applyUser(user);
}
