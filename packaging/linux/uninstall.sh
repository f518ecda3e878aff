#!/usr/bin/env bash
# Removes what ./install.sh installed for the user who runs it: the installed programs, the MCP
# entries and the Codex plugin, the PATH entries. Keeps the user's own settings and the helper
# logs. Runs `tamrel-installer cleanup` and prints its outcome; the helper log holds the detail.
set -uo pipefail

usage() {
  cat <<'USAGE'
usage: ./uninstall.sh [--install-root <dir>] [--extension-root <dir>] [--log-dir <dir>]
                      [--warnings-path <file>]
Removes what ./install.sh installed for the user who runs it: the programs in ~/.tamrel/bin,
the MCP entries, the Codex plugin and the PATH entries. The user's own settings and the
installer's helper logs stay. Every option is passed on to `tamrel-installer cleanup`:
  --install-root <dir>     the state root that was installed into (default ~/.tamrel)
  --extension-root <dir>   the VS Code extensions folder
  --log-dir <dir>          where the helper log goes (default <state root>/logs)
  --warnings-path <file>   the warnings file of the installation
  -h, --help               show this and change nothing
USAGE
}

# Every argument is checked before anything is removed.
for argument in "$@"; do
  case "$argument" in
    -h | --help)
      usage
      exit 0
      ;;
  esac
done
value_follows=""
for argument in "$@"; do
  if [ -n "$value_follows" ]; then
    value_follows=""
    continue
  fi
  case "$argument" in
    --noninteractive) ;;
    # The installer itself refuses a value that is missing, blank or given twice.
    --install-root | --extension-root | --log-dir | --warnings-path) value_follows=yes ;;
    --install-root=* | --extension-root=* | --log-dir=* | --warnings-path=*) ;;
    *)
      echo "uninstall.sh: unknown argument: $argument" >&2
      echo "Run ./uninstall.sh --help for the options." >&2
      exit 2
      ;;
  esac
done

package="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installer="$package/payload/tamrel-installer"
if [ ! -x "$installer" ]; then
  echo "uninstall.sh: $package is not an unpacked Tamrel package (it lacks" \
    "payload/tamrel-installer). Run ./uninstall.sh from the unpacked package," \
    "dist/tamrel-<version>/." >&2
  exit 1
fi
cd "$package" || exit 1

work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
"$installer" cleanup "$@" --noninteractive >"$work/out" 2>"$work/err"
code=$?
log="$(sed -n 's/^\[[^]]*\] helper log: //p' "$work/out" | head -n 1)"
if [ "$code" -ne 0 ]; then
  echo "cleanup: failed (exit $code)"
  if [ "$code" -eq 2 ]; then
    grep -v '^usage:\|^  tamrel-installer ' "$work/err" | sed 's/^/  /'
    echo "  Run ./uninstall.sh --help for the options."
  else
    grep '^FATAL: ' "$work/err" | sed 's/^FATAL: /  /'
  fi
  [ -z "$log" ] || echo "  Details: $log"
  echo "Tamrel uninstall failed."
  [ "$code" -eq 2 ] && exit 2
  exit 1
fi
echo "cleanup: $(grep -v '^\[\|^Log: ' "$work/out" | head -n 1)"
[ -z "$log" ] || echo "  Details: $log"
echo "Tamrel uninstalled."
