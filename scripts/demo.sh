#!/usr/bin/env bash
# Builds Tamrel and runs a short demo in a throw-away state root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tamrel
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export XDG_STATE_HOME="$state" TMPDIR="$state"
unset LOCALAPPDATA
tamrel=build/tamrel
set -x
"$tamrel" --version
