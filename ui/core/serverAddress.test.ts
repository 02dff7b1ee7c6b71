import { describe, expect, test } from "vitest";
import { ADDRESS_EMPTY, ADDRESS_EXTRA, ADDRESS_INVALID, ADDRESS_SCHEME, parseServerAddress, serverLabel } from "./serverAddress";

describe("server address typed on the sign-in card", () => {
  test.each([
    ["chat.example.org", "https://chat.example.org"],
    ["  https://Chat.Example.org/  ", "https://chat.example.org"],
    ["http://127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["localhost:8080", "https://localhost:8080"],
    ["https://chat.example.org:443", "https://chat.example.org"],
    ["http://[::1]:9000", "http://[::1]:9000"],
  ])("%j is kept as %j", (typed, url) => {
    expect(parseServerAddress(typed)).toEqual({ ok: true, url });
  });

  test.each([
    ["", ADDRESS_EMPTY],
    ["   ", ADDRESS_EMPTY],
    ["ftp://chat.example.org", ADDRESS_SCHEME],
    ["ws://chat.example.org", ADDRESS_SCHEME],
    ["javascript:alert(1)", ADDRESS_SCHEME],
    ["http://", ADDRESS_INVALID],
    ["http://chat example.org", ADDRESS_INVALID],
    ["http://chat.example.org:99999", ADDRESS_INVALID],
    ["https://chat.example.org/api", ADDRESS_EXTRA],
    ["https://user:pw@chat.example.org", ADDRESS_EXTRA],
    ["https://chat.example.org/?x=1", ADDRESS_EXTRA],
    ["https://chat.example.org/#top", ADDRESS_EXTRA],
  ])("%j is refused: %s", (typed, error) => {
    expect(parseServerAddress(typed)).toEqual({ ok: false, error });
  });

  test.each([
    ["https://chat.example.org", "chat.example.org"],
    ["http://127.0.0.1:8080", "127.0.0.1:8080"],
    ["not a url", "not a url"],
  ])("label of %j is %j", (base, label) => {
    expect(serverLabel(base)).toBe(label);
  });
});
