#!/usr/bin/env bash
# UI checks: the import direction between the layers, type check of every TypeScript and Svelte file, the Vitest suites, and a production build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
node scripts/layers.mjs
npm run --silent check
npx vitest run --reporter=default
npm run --silent build >/dev/null
echo "ui: build ok (dist/)"
