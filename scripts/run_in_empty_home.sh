#!/usr/bin/env bash
# Runs one CTest entry with HOME at a fresh empty folder of its own, and without the variables
# that would point the state root, the configuration or the provider folders elsewhere, so that
# a test that sets no state root of its own writes there and never into a developer's home.
# Fails the entry, naming what appeared, when the folder is not empty afterwards (the test
# program also fails the test that wrote it, by name: tests/support/home_guard.h).
# Usage: run_in_empty_home.sh <program> [arguments]
set -uo pipefail
# The home stands alone in a folder of its own: code that looks beside a home for the other
# accounts' homes (the editors' installs) must not find the temporary folders of other entries.
parent=$(mktemp -d "${TMPDIR:-/tmp}/tamrel-home-XXXXXX") || exit 2
trap 'rm -rf "$parent"' EXIT
home=$parent/home
mkdir "$home" || exit 2
unset LOCALAPPDATA USERPROFILE APPDATA XDG_STATE_HOME XDG_CONFIG_HOME XDG_DATA_HOME CODEX_HOME
HOME=$home "$@"
status=$?
mapfile -t left < <(cd "$home" && find . -mindepth 1 -maxdepth 3 | sort | head -n 20)
if [[ ${#left[@]} -gt 0 ]]; then
  echo "home: the entry wrote into its home folder:"
  printf 'home:   %s\n' "${left[@]#./}"
  [[ $status -ne 0 ]] || status=1
fi
exit "$status"
