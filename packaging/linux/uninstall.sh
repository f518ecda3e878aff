#!/usr/bin/env bash
# Removes what ./install.sh installed for the user who runs it: the installed programs, the MCP
# entries and the Codex plugin, the PATH entries. Keeps the user's own settings. Options
# (--install-root <dir>, ...) are passed on to `tamrel-installer cleanup`.
set -uo pipefail

package="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$package" || exit 1

echo "==> tamrel-installer cleanup $*"
"$package/payload/tamrel-installer" cleanup "$@" --noninteractive
code=$?
if [ "$code" -ne 0 ]; then
  echo "Tamrel uninstall failed (exit $code)."
  exit 1
fi
echo "Tamrel uninstalled."
