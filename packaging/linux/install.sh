#!/usr/bin/env bash
# Installs Tamrel from this package for the user who runs it: no root needed.
#   ./install.sh [--codex-module-selected] [--vscode-copilot-module-selected]
#                [--vscode-native-module-selected] [--cursor-module-selected]
# The flags choose the provider modules; other installer options (--install-root <dir>, ...)
# are passed on too. Runs `install`, then the per-user features that `install` leaves out:
# the Claude Code MCP entries, the test runner and the mailbox window. Then checks that the
# placed programs find their shared libraries and names the Debian packages that are missing.
# Exits non-zero when a step failed or completed with a warning, or when `tamrel` or
# `tamrel-tester` lacks a library; the mailbox window is optional, so its lack is a warning.
set -uo pipefail

package="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installer="$package/payload/tamrel-installer"
# The installer takes its payload from the current folder's "payload" when it is not root.
cd "$package" || exit 1

output="$(mktemp)" || exit 1
trap 'rm -f "$output"' EXIT

failed=()
step() {
  echo "==> tamrel-installer $*"
  "$installer" "$@" --noninteractive | tee -a "$output"
  local code=${PIPESTATUS[0]}
  if [ "$code" -ne 0 ]; then
    echo "==> tamrel-installer $1${2:+ $2} exited with $code"
    failed+=("$1${2:+ $2} (exit $code)")
  fi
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
echo "Tamrel installed. Open a new terminal (or log in again) to find 'tamrel' on the PATH."
