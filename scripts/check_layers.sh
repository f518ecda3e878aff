#!/usr/bin/env bash
# Fails when a file includes a header of a higher floor. The floors, bottom to top:
#   platform < foundation < registry < providers (with remote's outbound transports) < discovery
#   < pipeline < a2a < api < mcp < cli < the programs (hosts, installer, testsuite, launcher,
#   mailbox)
# A file may include its own floor and any floor below it. One program may use another
# program's library (the mailbox window runs the test suite's library); the core floors never
# include a program. Inside the installer its libraries are floors of their own, bottom to top:
#   core < providers < patching < cursor < config < machine, vscode < install < main.cc
# machine and vscode stand side by side and include neither each other. Remote's inbound sessions
# (relay_session, a2a_stdio_session) run the pipeline and the A2A router for a caller on the
# other end of a pipe: they stand on the api floor, the top of the core library, although their
# folder stands on the providers floor. Remote's outbound transports still include a2a/tasks (the
# listed includes below), so a2a includes nothing of remote: the pair would be a cycle. Tests
# (*_test.cc) are left out: a test may use anything.
# Usage: check_layers.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

floor_names=(platform foundation registry providers discovery pipeline a2a api mcp cli programs)

# Sets floor_result to the floor of a path below the tree (src/...), or -1 for a path outside
# every floor. No subshell: it runs once for every include line.
floor_of() {
  case "$1" in
    src/platform/*) floor_result=0 ;;
    src/foundation/*) floor_result=1 ;;
    src/registry/*) floor_result=2 ;;
    src/remote/relay_session.* | src/remote/a2a_stdio_session.*) floor_result=7 ;;
    src/providers/* | src/remote/*) floor_result=3 ;;
    src/discovery/*) floor_result=4 ;;
    src/pipeline/*) floor_result=5 ;;
    src/a2a/*) floor_result=6 ;;
    src/api/*) floor_result=7 ;;
    src/mcp/*) floor_result=8 ;;
    src/cli/*) floor_result=9 ;;
    src/hosts/* | src/installer/* | src/testsuite/* | src/launcher/* | src/mailbox/*) floor_result=10 ;;
    *) floor_result=-1 ;;
  esac
}

installer_floor_names=(core providers patching cursor config machine vscode install main)

# Sets room_result to the installer floor of a path below the tree, or -1 outside the installer.
# machine and vscode share a rank; rank_of_room gives it.
installer_floor_of() {
  case "$1" in
    src/installer/core/*) room_result=0 ;;
    src/installer/providers/*) room_result=1 ;;
    src/installer/patching/*) room_result=2 ;;
    src/installer/cursor/*) room_result=3 ;;
    src/installer/config/*) room_result=4 ;;
    src/installer/machine/*) room_result=5 ;;
    src/installer/vscode/*) room_result=6 ;;
    src/installer/install/*) room_result=7 ;;
    src/installer/*) room_result=8 ;;
    *) room_result=-1 ;;
  esac
}
rank_of_room=(0 1 2 3 4 5 5 6 7)

# Upward includes left until the code they name moves, as "file include" pairs. Remove a line
# once its include is gone; never add one.
allowed=(
  # The MCP server runs the command line in process (the `run` and `send` tools).
  "src/mcp/cli_run.cc cli/dispatch.h"
  "src/mcp/send_tool.cc cli/send_command.h"
  # Adapters that still read discovery's session helpers, or use the pipeline's upstream outbox.
  "src/providers/cli_agents/claude_code/claude_code_cli_create.cc discovery/claude_code_discovery.h"
  "src/providers/cli_agents/claude_code/claude_code_cli_send.cc discovery/claude_code_discovery.h"
  "src/providers/codex_cursor/codex_cli_send.cc pipeline/upstream_outbox.h"
  "src/providers/codex_cursor/cursor_cli_environment.cc discovery/cursor_cli_discovery.h"
  # Outbound A2A keeps its task records in the A2A task store; the SSH relay hands an upstream
  # reply to the pipeline.
  "src/remote/a2a_message_send.cc a2a/tasks/task_store.h"
  "src/remote/a2a_message_send.h a2a/tasks/task_model.h"
  "src/remote/remote_https_transports.cc a2a/tasks/task_store.h"
  "src/remote/remote_ssh_relay.cc pipeline/message_pipeline.h"
)

is_allowed() {
  local pair
  for pair in ${allowed[@]+"${allowed[@]}"}; do
    [[ "$pair" == "$1 $2" ]] && return 0
  done
  return 1
}

breaks=0
# One grep over the whole tree (a process for each file costs minutes on a busy machine); the
# included path is the first quoted or bracketed text of the line: <pipeline/x.h> finds a project
# header as "pipeline/x.h" does.
quoted='"([^"]+)"|<([^>]+)>'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  floor_of "$file"
  floor=$floor_result
  (( floor < 0 )) && continue
  [[ ${rest#*:} =~ $quoted ]] || continue
  target=${BASH_REMATCH[1]:-${BASH_REMATCH[2]}}
  floor_of "src/$target"
  target_floor=$floor_result
  if (( floor == 6 )) && [[ $target == remote/* ]]; then
    echo "$file:${rest%%:*}: a2a includes remote ($target), which includes a2a/tasks"
    breaks=$((breaks + 1))
    continue
  fi
  if (( target_floor <= floor )); then
    installer_floor_of "$file"
    room=$room_result
    installer_floor_of "src/$target"
    target_room=$room_result
    (( room < 0 || target_room < 0 || room == target_room )) && continue
    (( rank_of_room[target_room] < rank_of_room[room] )) && continue
    echo "$file:${rest%%:*}: installer/${installer_floor_names[room]} includes" \
      "installer/${installer_floor_names[target_room]} ($target)"
    breaks=$((breaks + 1))
    continue
  fi
  is_allowed "$file" "$target" && continue
  echo "$file:${rest%%:*}: ${floor_names[floor]} includes ${floor_names[target_floor]} ($target)"
  breaks=$((breaks + 1))
done < <(find src -type f \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' -print0 | sort -z |
  xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"]+"|<[^>]+/[^>]+>)')

# A listed include that is gone is a stale line: the list only shrinks.
for pair in ${allowed[@]+"${allowed[@]}"}; do
  file=${pair%% *}
  [[ -f "$file" ]] || continue
  if ! grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"${pair#* }\"" "$file"; then
    echo "$file: listed include ${pair#* } is gone; remove it from the list"
    breaks=$((breaks + 1))
  fi
done

echo "$breaks floor breaks"
[[ $breaks -eq 0 ]]
