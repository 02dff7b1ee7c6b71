#!/usr/bin/env bash
# Web end-to-end tests: Playwright in Debian's Chromium against the real reference server. Each test
# worker starts its own server (fresh data folder, free port) and the UI dev server, and stops them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
top="$(cd ../.. && pwd)"
for dir in "$top/ui" "$top/server" .; do
  [[ -d "$dir/node_modules" ]] || (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npx playwright test "$@"
