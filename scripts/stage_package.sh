#!/usr/bin/env bash
# Stages the installation package from built programs:
#   <out>/tamrel-<version>/{payload/, manifest.json, install.sh, uninstall.sh}
#   <out>/tamrel-<version>.tar.gz
# Usage: stage_package.sh <folder holding the built programs> <out folder> [--no-archive]
# Prints the package folder's path last.
set -euo pipefail

programs="${1:?usage: stage_package.sh <programs folder> <out folder>}"
out="${2:?usage: stage_package.sh <programs folder> <out folder>}"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

names=(tamrel tamrel-tester tamrel-installer installer-silent-launcher tamrel-mailbox
  tamrel-api-service tamrel-relay tamrel-user-broker tamrel-sc)
for name in "${names[@]}"; do
  [ -x "$programs/$name" ] || { echo "stage_package.sh: missing program $programs/$name" >&2; exit 1; }
done

version="$("$programs/tamrel-installer" --version | awk '{print $2}')"
[ -n "$version" ] || { echo "stage_package.sh: no version from tamrel-installer" >&2; exit 1; }
commit="$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo unknown)"
if [ "$commit" != unknown ] && [ -n "$(git -C "$source_dir" status --porcelain 2>/dev/null)" ]; then
  commit="$commit-dirty"
fi

mkdir -p "$out"
out="$(cd "$out" && pwd)"
package="$out/tamrel-$version"
rm -rf "$package" "$package.tar.gz"
payload="$package/payload"
mkdir -p "$payload/plugins" "$payload/remote-linux/bin" "$payload/remote-linux/plugins" \
  "$payload/remote-linux/installer"

for name in "${names[@]}"; do
  install -m 0755 "$programs/$name" "$payload/$name"
done
cp -R "$source_dir/packaging/codex-plugin/tamrel-codex" "$payload/plugins/"
# The OpenCode plug-in that users' own OpenCode configurations load; the programs hold the same
# bytes for their own OpenCode runs.
install -D -m 0644 "$source_dir/src/providers/cli_agents/tamrel-metadata.js" \
  "$payload/plugins/opencode/tamrel-metadata.js"
install -m 0755 "$programs/tamrel" "$payload/remote-linux/bin/tamrel"
cp -R "$source_dir/packaging/codex-plugin/tamrel-codex" "$payload/remote-linux/plugins/"
install -m 0755 "$source_dir/packaging/remote-linux/installer/install-tamrel-remote-linux.sh" \
  "$payload/remote-linux/installer/"
install -m 0755 "$source_dir/packaging/linux/install.sh" "$source_dir/packaging/linux/uninstall.sh" \
  "$package/"

# The installer checks the programs it installs against these names and hashes.
logical_name() {
  case "$1" in
    tamrel) echo "payload/tamrel.exe" ;;
    tamrel-tester) echo "payload/tamrel-tester.exe" ;;
    *) echo "payload/$1" ;;
  esac
}
{
  printf '{\n  "package_version": "%s",\n  "source_git_head": "%s",\n  "artifacts": [' \
    "$version" "$commit"
  separator=""
  for name in "${names[@]}"; do
    sum="$(sha256sum "$payload/$name" | awk '{print $1}')"
    printf '%s\n    {"logical_name": "%s", "sha256": "%s"}' "$separator" "$(logical_name "$name")" "$sum"
    separator=","
  done
  printf '\n  ]\n}\n'
} >"$package/manifest.json"

chmod -R u=rwX,go=rX "$package"
if [ "${3:-}" != --no-archive ]; then
  tar -C "$out" -czf "$package.tar.gz" "tamrel-$version"
fi
echo "$package"
