#!/usr/bin/env bash
# Installs Tamrel from this package for the user who runs it: no root needed. Runs
# `tamrel-installer install`, then the per-user features that `install` leaves out (the Claude
# Code MCP entries, the test runner and the mailbox window), then checks that the placed programs
# find their shared libraries. Prints one line per step; the helper logs hold the detail.
# Exits 1 when a step failed or completed with a warning, or when `tamrel` or `tamrel-tester`
# lacks a library (the mailbox window is optional: its lack is a warning); 2 on an argument it
# does not take.
set -uo pipefail

usage() {
  cat <<'EOF'
usage: ./install.sh [--codex-module-selected] [--vscode-copilot-module-selected]
                    [--vscode-native-module-selected] [--cursor-module-selected]
                    [--install-root <dir>] [--extension-root <dir>] [--log-dir <dir>]
                    [--warnings-path <file>]
Installs Tamrel for the user who runs it, without root: the programs in ~/.tamrel/bin, the PATH
entries, the MCP entries of the providers it finds and, for each module flag, that provider's
module. Then checks that the programs find their shared libraries. Every option is passed on
to each tamrel-installer step (install, install-step claude-mcp, install-step mailbox-tester):
  --codex-module-selected            the Codex plugin
  --vscode-copilot-module-selected   the VS Code Copilot bridge and patch
  --vscode-native-module-selected    the VS Code native bridge
  --cursor-module-selected           the Cursor module
  --install-root <dir>               the state root to install into (default ~/.tamrel)
  --extension-root <dir>             the VS Code extensions folder
  --log-dir <dir>                    where the helper logs go (default <state root>/logs)
  --warnings-path <file>             the warnings file of this installation
  -h, --help                         show this and change nothing
EOF
}

# Every argument is checked before any step runs, so that a typo installs nothing.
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
    --codex-module-selected | --vscode-copilot-module-selected | \
      --vscode-native-module-selected | --cursor-module-selected | --noninteractive) ;;
    # The installer itself refuses a value that is missing, blank or given twice.
    --install-root | --extension-root | --log-dir | --warnings-path) value_follows=yes ;;
    --install-root=* | --extension-root=* | --log-dir=* | --warnings-path=*) ;;
    *)
      echo "install.sh: unknown argument: $argument" >&2
      echo "Run ./install.sh --help for the options." >&2
      exit 2
      ;;
  esac
done

package="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installer="$package/payload/tamrel-installer"
if [ ! -x "$installer" ] || [ ! -f "$package/manifest.json" ]; then
  echo "install.sh: $package is not an unpacked Tamrel package (it lacks payload/tamrel-installer" \
    "or manifest.json). Run ./install.sh from the unpacked package, dist/tamrel-<version>/." >&2
  exit 1
fi
# The installer takes its payload from the current folder's "payload" when it is not root.
cd "$package" || exit 1

work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
output="$work/all"
: >"$output"

failed=()
# Runs one installer step with its output kept aside and prints one line for it. A failed step
# stops the install: the steps after it would only fail the same way.
step() {
  local label="$1"
  [ "$1" = install-step ] && label="$1 $2"
  "$installer" "$@" --noninteractive >"$work/out" 2>"$work/err"
  local code=$? said outcome warnings log
  cat "$work/out" >>"$output"
  # The installer's own lines, without the helper log's echo; its warnings from that echo.
  said="$(grep -v '^\[\|^Log: \|^Binary: \|^Tamrel install feature completed with warning: ' \
    "$work/out")"
  outcome="$(printf '%s\n' "$said" | head -n 1)"
  warnings="$(sed -n -e 's/^\[[^]]*\] WARNING: feature=\([^ ]*\) /  warning: \1: /p' \
    -e 't' -e 's/^\[[^]]*\] WARNING: /  warning: /p' "$work/out")"
  log="$(sed -n 's/^\[[^]]*\] helper log: //p' "$work/out" | head -n 1)"
  case "$code" in
    0 | 3)
      echo "$label: ${outcome:-completed with a warning}"
      [ -z "$warnings" ] || printf '%s\n' "$warnings"
      [ -z "$warnings" ] || [ -z "$log" ] || echo "  Details: $log"
      [ "$code" -eq 0 ] || failed+=("$label (completed with a warning)")
      ;;
    *)
      echo "$label: failed (exit $code)"
      [ -z "$said" ] || printf '%s\n' "$said" | sed 's/^/  /'
      if [ "$code" -eq 2 ]; then
        grep -v '^usage:\|^  tamrel-installer ' "$work/err" | sed 's/^/  /'
        echo "  Run ./install.sh --help for the options."
      else
        grep '^FATAL: ' "$work/err" | sed 's/^FATAL: /  /'
      fi
      [ -z "$log" ] || echo "  Details: $log"
      echo "Tamrel was not installed completely: the steps after $label did not run."
      [ "$code" -eq 2 ] && exit 2
      exit 1
      ;;
  esac
}

# The Debian package of a library a program may lack on a default installation.
debian_package() {
  case "$1" in
    libfltk.so.1.3) echo libfltk1.3 ;;
    libX11.so.6) echo libx11-6 ;;
    libXext.so.6) echo libxext6 ;;
    libXft.so.2) echo libxft2 ;;
    libXrender.so.1) echo libxrender1 ;;
    libXfixes.so.3) echo libxfixes3 ;;
    libXcursor.so.1) echo libxcursor1 ;;
    libXinerama.so.1) echo libxinerama1 ;;
    libfontconfig.so.1) echo libfontconfig1 ;;
    libfreetype.so.6) echo libfreetype6 ;;
    libpng16.so.16) echo libpng16-16 ;;
    libjpeg.so.62) echo libjpeg62-turbo ;;
    libz.so.1) echo zlib1g ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    libssl.so.3 | libcrypto.so.3) echo libssl3 ;;
    libcurl.so.4) echo libcurl4 ;;
    *) echo "" ;;
  esac
}

# Prints what a placed program lacks; returns 1 when it lacks a library.
check_libraries() {
  local program="$1" severity="$2" lib missing packages=() unknown=()
  [ -x "$program" ] || return 0
  missing="$(ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 == "not" { print $1 }')"
  [ -n "$missing" ] || return 0
  for lib in $missing; do
    local name
    name="$(debian_package "$lib")"
    if [ -n "$name" ]; then
      [[ " ${packages[*]} " == *" $name "* ]] || packages+=("$name")
    else
      unknown+=("$lib")
    fi
  done
  echo "$severity: $(basename "$program") cannot start: missing" $missing
  [ "${#packages[@]}" -eq 0 ] || echo "  Install the Debian packages: sudo apt-get install ${packages[*]}"
  [ "${#unknown[@]}" -eq 0 ] || echo "  Find the packages of ${unknown[*]} with: apt-file search <library>"
  return 1
}

step install "$@"
step install-step claude-mcp "$@"
step install-step mailbox-tester "$@"

if ! command -v ldd >/dev/null 2>&1; then
  echo "WARNING: ldd is missing; the programs' shared libraries were not checked."
else
  # The folder the installer reported placing `tamrel` in.
  bin="$(sed -n 's/^Binary: //p' "$output" | tail -n 1)"
  if [ -n "$bin" ]; then
    bin="$(dirname "$bin")"
    for name in tamrel tamrel-tester; do
      check_libraries "$bin/$name" ERROR || failed+=("$name lacks shared libraries")
    done
    check_libraries "$bin/tamrel-mailbox" WARNING ||
      echo "  The mailbox window is optional: everything else works without it."
  fi
fi

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Tamrel install finished with problems:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
# The profile the account's login shell reads, into which the path step put the PATH block.
profile="$(sed -n 's/^\[[^]]*\] Login shells read the PATH from: //p' "$output" | tail -n 1)"
if [ -n "$profile" ]; then
  echo "Tamrel installed. Open a new terminal (or log in again) to find 'tamrel' on the PATH:" \
    "login shells get it from $profile."
else
  echo "Tamrel installed. Open a new terminal (or log in again) to find 'tamrel' on the PATH."
fi
logs="$(sed -n 's/^\[[^]]*\] helper log: //p' "$output" | tail -n 1)"
[ -z "$logs" ] || echo "The installer's logs are in $(dirname "$logs")/."
