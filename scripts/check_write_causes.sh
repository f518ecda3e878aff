#!/usr/bin/env bash
# Fails when a failed file write is reported without the system's cause: an `if` that tests a
# publish or an append directly (its error is never named) and then throws or writes a
# "could not" text, or a catch that drops the error of a publish and throws anew. Such writes go
# through publish_file_or_throw and append_line_or_throw, whose messages end in the cause.
# src/platform (the writes themselves) and tests (*_test.cc) are left out.
# Usage: check_write_causes.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

report=$(find src -type f \( -name '*.cc' -o -name '*.h' \) ! -path 'src/platform/*' \
  ! -name '*_test.cc' -print0 | sort -z |
  xargs -0 -r awk '
    FNR == 1 { untested = 0; dropped = 0; last_write = -100 }
    { code = $0; sub(/\/\/.*/, "", code); sub(/[ \t]+$/, "", code) }
    # The failure branch of a write tested in place, up to the end of its block: a few lines
    # cover a wrapped condition.
    untested > 0 {
      if (code ~ /throw |"could not /) { print untested_at; untested = 0 }
      else if (code ~ /^[ \t]*}/ || --untested_lines == 0) untested = 0
    }
    dropped > 0 {
      if (code ~ /throw /) { print dropped_at; dropped = 0 } else if (--dropped_lines == 0) dropped = 0
    }
    code ~ /if \(!?platform::(publish_file|append_line|write_new_private_file)\(/ {
      untested_at = FILENAME ":" FNR ": " code
      if (code ~ /throw |"could not /) print untested_at
      else if (code !~ /;$/) { untested = 1; untested_lines = 5 }
    }
    code ~ /(publish_file|append_line|write_new_private_file|publish_file_atomically|publish_file_or_throw|append_line_or_throw)\(/ {
      last_write = FNR
    }
    # A catch that names nothing cannot pass its error on.
    code ~ /catch \((\.\.\.|const [A-Za-z_:]+ *&)\)/ && FNR - last_write <= 3 {
      dropped_at = FILENAME ":" FNR ": " code
      if (code ~ /throw /) print dropped_at; else { dropped = 1; dropped_lines = 3 }
    }
  ')

count=0
while IFS= read -r line; do
  [[ -n $line ]] || continue
  echo "$line"
  count=$((count + 1))
done <<<"$report"
echo "$count write failures without their cause"
[[ $count -eq 0 ]]
