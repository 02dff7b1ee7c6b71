#!/usr/bin/env bash
# Builds the bridge fuzz target with Debian's clang (libFuzzer + ASan + UBSan) into $1 (default
# host/build-fuzz) and replays the regression inputs in host/fuzz/regressions once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/build-fuzz}"
mkdir -p "$out"
cxx="$(command -v clang++-14 || command -v clang++)"
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -I"$here")
objs=()
for src in bridge/args.cpp bridge/dispatcher.cpp bridge/permissions.cpp ink/ink_stroke.cpp screen/utf8_text.cpp fuzz/bridge_fuzz.cpp; do
  obj="$out/$(basename "$src" .cpp).o"
  nice "${launcher[@]}" "$cxx" "${flags[@]}" -c "$here/$src" -o "$obj"
  objs+=("$obj")
done
nice "$cxx" "${flags[@]}" "${objs[@]}" -o "$out/bridge_fuzz"
"$out/bridge_fuzz" -runs=0 "$here/fuzz/regressions" >"$out/regressions.log" 2>&1 || { cat "$out/regressions.log"; exit 1; }
echo "fuzz: built $out/bridge_fuzz; regression inputs pass"
