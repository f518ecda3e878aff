#!/usr/bin/env bash
# Installs Tamrel from this package for the user who runs it: no root needed.
#   ./install.sh [--codex-module-selected] [--vscode-copilot-module-selected]
#                [--vscode-native-module-selected] [--cursor-module-selected]
# The flags choose the provider modules; other installer options (--install-root <dir>, ...)
# are passed on too. Runs `install`, then the per-user features that `install` leaves out:
# the Claude Code MCP entries and the test runner. Exits non-zero when a step failed or
# completed with a warning.
set -uo pipefail

package="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installer="$package/payload/tamrel-installer"
# The installer takes its payload from the current folder's "payload" when it is not root.
cd "$package" || exit 1

failed=()
step() {
  echo "==> tamrel-installer $*"
  "$installer" "$@" --noninteractive
  local code=$?
  if [ "$code" -ne 0 ]; then
    echo "==> tamrel-installer $1${2:+ $2} exited with $code"
    failed+=("$1${2:+ $2} (exit $code)")
  fi
}

step install "$@"
step install-step claude-mcp "$@"
step install-step mailbox-tester "$@"

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Tamrel install finished with problems:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "Tamrel installed. Open a new terminal (or log in again) to find 'tamrel' on the PATH."
