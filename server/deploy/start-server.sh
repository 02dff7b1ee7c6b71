#!/usr/bin/env bash
# Starts the installed community server (the service's ExecStart): the LiveKit key pair comes from
# the key file that only the service's user reads, into the server's environment (never its command
# line, which every local user can see). The other settings come from server.env.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keys="${KELVRA_LIVEKIT_KEY_FILE:?KELVRA_LIVEKIT_KEY_FILE is not set (server.env)}"
# livekit.keys holds one line "KEY: SECRET", the format LiveKit reads.
IFS=': ' read -r LIVEKIT_API_KEY LIVEKIT_API_SECRET <"$keys"
[[ -n "$LIVEKIT_API_KEY" && -n "$LIVEKIT_API_SECRET" ]] || { echo "start-server: no key pair in $keys" >&2; exit 1; }
export LIVEKIT_API_KEY LIVEKIT_API_SECRET
cd "$here"
exec "${KELVRA_NODE:-node}" --import tsx src/main.ts
