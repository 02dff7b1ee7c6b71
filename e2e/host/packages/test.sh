#!/usr/bin/env bash
# The packages end to end: builds them with scripts/package.sh (one Release build for both forms),
# starts a private desktop session (Xvfb + openbox + trayer, D-Bus with a Secret Service) and runs
# packages.test.ts: the .deb installed and purged with apt (needs root), the per-user bundle
# installed and removed with its own scripts, each started through its desktop entry;
# bundle-scripts.test.ts: those scripts on stand-in bundles for the XDG folders and awkward homes;
# run.test.ts: scripts/run.sh with that same build as its client.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../../.." && pwd)"

bash "$top/scripts/package.sh" || { echo "e2e/host/packages: packaging failed" >&2; exit 1; }
[[ -d "$here/../node_modules" ]] || (cd "$here/.." && npm install --no-audit --no-fund --loglevel=error) || exit 1

# shellcheck source=../../../scripts/lib/desktop-session.sh
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
kelvra_start_dbus || exit 1
kelvra_start_keyring || exit 1

export KELVRA_DIST="$top/dist" KELVRA_RUN_BUILD_DIR="${KELVRA_PACKAGE_BUILD_DIR:-$top/build/package}"
cd "$here/.."
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" \
  node --import tsx --test --test-concurrency=1 --test-reporter=spec packages/bundle-scripts.test.ts packages/packages.test.ts packages/run.test.ts
