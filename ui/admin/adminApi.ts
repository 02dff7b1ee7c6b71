// The administration calls of the community server, typed at the boundary.
import { api } from "../core/api";
import type { User } from "../core/types";
import type { Invite } from "./adminRules";

export interface UserReply {
  user: User;
  temp_password?: string;
}

export interface NewAccount {
  user: User;
  temp_password: string;
}

export const adminApi = {
  listInvites: (): Promise<Invite[]> => api.get<Invite[]>("/admin/invites"),
  createInvite: (ttlHours: number, note: string): Promise<Invite> => api.post<Invite>("/admin/invites", { ttl_hours: ttlHours, note }),
  revokeInvite: (id: string): Promise<unknown> => api.del(`/admin/invites/${encodeURIComponent(id)}`),
  createAccount: (username: string): Promise<NewAccount> => api.post<NewAccount>("/admin/users", { username }),
  setDisabled: (id: string, disabled: boolean): Promise<UserReply> => api.patch<UserReply>(`/admin/users/${encodeURIComponent(id)}`, { disabled }),
  rename: (id: string, username: string): Promise<UserReply> => api.patch<UserReply>(`/admin/users/${encodeURIComponent(id)}`, { username }),
  resetPassword: (id: string): Promise<UserReply> => api.patch<UserReply>(`/admin/users/${encodeURIComponent(id)}`, { reset_password: true }),
};
