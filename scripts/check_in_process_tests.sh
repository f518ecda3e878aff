#!/usr/bin/env bash
# Fails when a test file listed in TAMREL_IN_PROCESS_TESTS (CMakeLists.txt) starts a process:
# those tests share a few shard processes, and a child started there outlives or disturbs its
# neighbours. Looks for the calls that start one (the platform's spawn and detached starts, the
# bounded process runners, the system's fork/exec family) and the test helpers that wrap them.
# A listed file that does not exist is reported too.
# Usage: check_in_process_tests.sh [tree]   (the tree holding CMakeLists.txt; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

mapfile -t listed < <(sed -n '/set(TAMREL_IN_PROCESS_TESTS/,/)/p' CMakeLists.txt |
  grep -oE '^[[:space:]]*[A-Za-z0-9_./-]+\.cc' | sed -E 's/^[[:space:]]+//')
[[ ${#listed[@]} -gt 0 ]] || { echo "no TAMREL_IN_PROCESS_TESTS list in $PWD/CMakeLists.txt"; exit 2; }

starters='spawn|start_detached|start_detached_in|shell_open|run_bounded_process|run_bounded_process_timed'
starters+='|resolve_and_run_process|run_process|run_process_with_[a-z_]+|run_process_in_directory'
starters+='|run_shell_command|fork|vfork|execl|execlp|execle|execv|execvp|execvpe|execve|posix_spawnp?'
starters+='|popen|system|run_tamrel_with_input|run_cli|run_curl|start_worker_child'
calls="(^|[^A-Za-z0-9_.>])(::|std::|platform::|testing::)?($starters)[[:space:]]*\\("
# Helpers whose objects are processes, and the Cursor module machine's installer run.
helpers='(^|[^A-Za-z0-9_])(ServerProcess|NamedProcess|SshdServer|XvfbServer|McpProcess)([^A-Za-z0-9_]|$)|[.>]run_installer[[:space:]]*\('
pattern="$calls|$helpers"

breaks=0
present=()
for file in "${listed[@]}"; do
  if [[ -f $file ]]; then
    present+=("$file")
  else
    echo "$file: listed but missing"
    breaks=$((breaks + 1))
  fi
done

# One grep over every listed file; line comments are then dropped, so prose is no call.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  code=${rest#*:}
  code=${code%%//*}
  [[ $code =~ $pattern ]] || continue
  call=${BASH_REMATCH[0]}
  call=${call#"${call%%[A-Za-z]*}"}
  echo "$file:${rest%%:*}: starts a process: ${call%%[[:space:]]}"
  breaks=$((breaks + 1))
done < <(printf '%s\0' ${present[@]+"${present[@]}"} | xargs -0 -r grep -HnE "$pattern")

echo "$breaks process starts in in-process tests"
[[ $breaks -eq 0 ]]
