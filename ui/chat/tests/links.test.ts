import { expect, test } from "vitest";
import { splitLinks } from "../links";

test.each([
  { body: "нет ссылок", want: [["text", "нет ссылок"]] },
  { body: "см. (https://example.com/a).", want: [["text", "см. ("], ["link", "https://example.com/a"], ["text", ")."]] },
  { body: "http://a.b/c?d=1, ещё", want: [["link", "http://a.b/c?d=1"], ["text", ", ещё"]] },
  { body: "x<https://a.b>y", want: [["text", "x<"], ["link", "https://a.b"], ["text", ">y"]] },
  { body: "'https://a.b/q' и \"http://c.d\"", want: [["text", "'"], ["link", "https://a.b/q"], ["text", "' и \""], ["link", "http://c.d"], ["text", "\""]] },
  { body: "HTTPS://A.B/x]!?", want: [["link", "HTTPS://A.B/x"], ["text", "]!?"]] },
  { body: "ftp://a.b и http://", want: [["text", "ftp://a.b и http://"]] },
  { body: "https://a.b/(x)y две https://c.d", want: [["link", "https://a.b/(x)y"], ["text", " две "], ["link", "https://c.d"]] },
])("$body", ({ body, want }) => {
  const parts = splitLinks(body).map((p) => [p.kind, p.text]);
  expect(parts).toEqual(want);
  expect(parts.map((p) => p[1]).join("")).toBe(body);
});
