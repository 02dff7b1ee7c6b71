#!/usr/bin/env bash
# The bridge-thread and quit tests again, on a host built with AddressSanitizer and UBSan: quitting while a
# 4K capture runs, an update downloads and a call is in flight must end with status 0 and no report.
exec env KELVRA_E2E_SANITIZE=address,undefined bash "$(dirname "${BASH_SOURCE[0]}")/test.sh" tests/bridge-threads.test.ts
