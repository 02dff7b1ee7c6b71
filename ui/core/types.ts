// Records of the community server as the UI uses them (JSON fields in snake_case).

export interface User {
  id: string;
  username: string;
  avatar_version: number;
  is_admin: boolean;
  disabled: boolean;
}

/** Reply of sign-in, registration and refresh. */
export interface TokenReply {
  access_token: string;
  expires_in: number;
  refresh_token: string;
  user: User;
  must_change_password: boolean;
}
