#!/usr/bin/env bash
# Fails when a source file (*.cc, *.h below src/, tests/ and bench/) is not as clang-format
# would write it with the repository's .clang-format. Build folders and node_modules hold no
# sources of ours; tests/format is the planted tree whose faults are on purpose.
# Usage: check_format.sh [tree]   (default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 2; }

folders=()
for folder in src tests bench; do
  [[ -d $folder ]] && folders+=("$folder")
done
[[ ${#folders[@]} -gt 0 ]] || { echo "no source folders below $PWD"; exit 2; }

# Batches over a few processes: one clang-format per file costs minutes on a busy machine.
unformatted=$(find "${folders[@]}" \( -name 'build*' -o -name node_modules -o -path tests/format \) \
  -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 -r -n 40 -P 4 clang-format --dry-run --Werror 2>&1 |
  sed -nE 's/^(.*):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u)

count=0
while IFS= read -r file; do
  [[ -n $file ]] || continue
  echo "$file: not clang-format clean (clang-format -i $file)"
  count=$((count + 1))
done <<<"$unformatted"
echo "$count unformatted files"
[[ $count -eq 0 ]]
