// Which page origins may call the API. Entries are exact origins or patterns where "*" matches any
// run of characters ("http://127.0.0.1:*"). Requests without an Origin header (native clients,
// scripts) are not browser cross-origin requests and are always served.
export class OriginPolicy {
  private readonly patterns: RegExp[];

  constructor(entries: string[]) {
    this.patterns = entries.map((e) => {
      const body = e.split("*").map((part) => part.replace(/[.+?^${}()|[\]\\/]/g, "\\$&")).join(".*");
      return new RegExp(`^${body}$`, "i");
    });
  }

  allows(origin: string): boolean {
    return this.patterns.some((p) => p.test(origin));
  }
}

export const CORS_METHODS = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
export const CORS_HEADERS = "Authorization, Content-Type";
