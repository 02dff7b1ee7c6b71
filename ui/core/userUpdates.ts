// A changed record of the signed-in user (after an avatar upload or removal) goes to every store that
// shows users: the session and the chat's user table.
import { authSession } from "./authSession.svelte";
import { chatStore } from "../chat/chatStore.svelte";
import type { User } from "./types";

export function applyUserEverywhere(user: User): void {
  authSession.updateUser(user);
  chatStore.applyUser(user);
}
