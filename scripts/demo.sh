#!/usr/bin/env bash
# Builds Tamrel and sends one message to the built-in mailbox in a throw-away state root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Relative paths in the compiler cache, so a fresh clone reuses earlier builds.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_TESTS=OFF \
  -DTAMREL_WARNINGS_AS_ERRORS="${TAMREL_WARNINGS_AS_ERRORS:-ON}" >/dev/null
cmake --build build -j "$(nproc)" --target tamrel
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export XDG_STATE_HOME="$state" TMPDIR="$state"
unset LOCALAPPDATA TEMP
tamrel=build/tamrel
export TAMREL_EXE="$PWD/$tamrel"
set -x
"$tamrel" --version
"$tamrel" send --to tamrel_mailbox:default --from demo-console --body "Hello from the Tamrel demo."
set +x
mailbox="$state/tamrel/mailbox/messages"
# The delivery worker runs detached; give it a moment to store the message.
for _ in $(seq 50); do
  compgen -G "$mailbox/*.json" >/dev/null && break
  sleep 0.1
done
echo "Mailbox files in $mailbox:"
ls -l "$mailbox"
cat "$mailbox"/*.json
echo
set -x
"$tamrel" list agents
"$tamrel" status
