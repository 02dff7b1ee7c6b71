#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then each component's suite in turn.
# Each suite starts the services it needs (reference server, LiveKit, Xvfb, D-Bus, PulseAudio) and
# stops them. Exits non-zero when any suite fails.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

bash scripts/deps.sh || { echo "deps: installation failed" >&2; exit 1; }

suites=(server/scripts/test.sh ui/scripts/test.sh host/scripts/test.sh e2e/host/test.sh e2e/host/test-wayland.sh e2e/host/test-sanitized.sh e2e/host/packages/test.sh e2e/web/test.sh)
passed=0 failed=0 failures=()
for suite in "${suites[@]}"; do
  [[ -f "$suite" ]] || continue
  echo "=== $suite"
  start=$SECONDS
  if bash "$suite"; then
    passed=$((passed + 1)); echo "=== $suite: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)); failures+=("$suite"); echo "=== $suite: FAILED ($((SECONDS - start)) s)"
  fi
done
echo
((failed)) && printf 'failed suite: %s\n' "${failures[@]}"
echo "suites: $passed passed, $failed failed"
((failed == 0))
