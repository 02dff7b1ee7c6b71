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
# The voice relay fallback needs routing rules, which only a private network namespace may get.
if (($# == 0)); then
  if unshare --net true 2>/dev/null || unshare --map-root-user --net true 2>/dev/null; then
    # One retry: this run depends on the namespace and routing rules of the machine it lands on; a
    # first failure is still printed in full.
    bash scripts/in-netns.sh tests/media/voiceRelay.spec.ts -g "auto network mode" --retries=1
  else
    echo "web e2e: no private network namespace here (needs root or user namespaces); the relay fallback test did not run" >&2
  fi
fi
