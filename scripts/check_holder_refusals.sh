#!/usr/bin/env bash
# Fails unless the compiler refuses each read through a temporary snapshot holder in the planted
# file tests/range_holders/compile/reads_temporary_holders.cc, and only those: every line that
# ends in "// refused" must be an error, and no other line may be one. The holders
# (SharedSnapshot, src/foundation/shared_snapshot.h) delete their accessors on a temporary, so
# a range-for over `*load()` in any spelling does not build; a compile that fails for another
# reason (a missing header) fails this check too.
# Usage: check_holder_refusals.sh <C++ compiler> [tree]   (the tree holding src/ and tests/)
set -uo pipefail
compiler=${1:?usage: check_holder_refusals.sh <C++ compiler> [tree]}
root=${2:-"$(dirname "$0")/.."}
cd "$root" || exit 2
planted=tests/range_holders/compile/reads_temporary_holders.cc
[[ -f $planted ]] || { echo "$planted is missing"; exit 2; }

errors=$("$compiler" -std=c++20 -fsyntax-only -Isrc "$planted" 2>&1 |
  sed -nE "s|^$planted:([0-9]+):[0-9]+: error: .*|\1|p" | sort -un)
expected=$(grep -n '// refused$' "$planted" | cut -d: -f1 | sort -un)

faults=0
while IFS= read -r line; do
  [[ -n $line ]] || continue
  if grep -qx "$line" <<<"$errors"; then
    echo "$planted:$line: refused"
  else
    echo "$planted:$line: compiles, but reads through a temporary holder"
    faults=$((faults + 1))
  fi
done <<<"$expected"
while IFS= read -r line; do
  [[ -n $line ]] || continue
  if ! grep -qx "$line" <<<"$expected"; then
    echo "$planted:$line: does not compile, but should"
    faults=$((faults + 1))
  fi
done <<<"$errors"
echo "$(grep -c . <<<"$expected") reads through a temporary holder, $faults faults"
[[ $faults -eq 0 ]]
