#!/usr/bin/env bash
# Fails when production code searches a JSON text for a member by hand: a find (or rfind,
# starts_with, a "text after" helper...) of a quoted member name followed by a colon, such as
# find("\"id\":") or find("\"thread\":{\"id\":\""), or of a name put in quotes, as in
# find("\"" + key + "\""), also when the needle is first kept in a variable. Such a search takes
# one spelling of the member for the member: a blank before the colon, an escaped character, the
# same text inside a string value or a nested object all fool it. Read the member with the JSON
# reader instead (foundation/json_text.h, json_member_text.h).
# src/foundation/json_* (the readers themselves), src/foundation/text_scanners.* (the one home of
# the scanners for JSON-like text that may be cut short) and tests (*_test.cc) are left out.
# Usage: check_json_by_text.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

report=$(find src -type f \( -name '*.cc' -o -name '*.h' \) ! -path 'src/foundation/json_*' \
  ! -path 'src/foundation/text_scanners.*' ! -name '*_test.cc' -print0 | sort -z |
  xargs -0 -r awk '
    function report(at) {
      if (!(at in seen)) { seen[at] = 1; print at }
    }
    FNR == 1 { delete needles; opened = 0 }
    { code = $0; sub(/^[ \t]*\/\/.*/, "", code); sub(/[ \t]+\/\/ .*$/, "", code) }
    {
      # A quoted member name and its colon: escaped quotes, \x22, or a raw string.
      # Or a name put in quotes by hand: "\"" + key + "\"".
      member = (code ~ /\\"[^"\\]*\\"[ \t]*:/ || code ~ /\\x22[^"]*\\x22[ \t]*:/ ||
                code ~ /R"[^(]*\([^)]*"[A-Za-z0-9_$.@-]*"[ \t]*:/ ||
                code ~ /"\\""[ \t]*\+[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*\+[ \t]*"\\""/)
      search = (code ~ /(^|[^A-Za-z0-9_])(r?find|find_first_of|starts_with|ends_with|contains|[A-Za-z0-9_]+_(after|before))[ \t]*\(/)
      at = FILENAME ":" FNR ": " code
      if (member && (search || opened)) report(at)
      else if (member) {
        # A needle kept in a variable (or a loop over needles) is judged where it is searched.
        if (match(code, /[A-Za-z_][A-Za-z0-9_]*[ \t]*(=|\{|:[ \t]*\{)[ \t]*[{(]?[ \t]*(R?"|\\)/)) {
          name = substr(code, RSTART, RLENGTH)
          sub(/[^A-Za-z0-9_].*/, "", name)
          needles[name] = at
        }
      }
      if (search) {
        for (name in needles) {
          if (code ~ ("(r?find|find_first_of|starts_with|ends_with|contains|[A-Za-z0-9_]+_(after|before))[ \t]*\\(([^;]*[^A-Za-z0-9_.])?" name "([^A-Za-z0-9_(]|$)")) report(needles[name])
        }
      }
      # A search call left open at the end of the line takes its needle on the next one.
      opened = (search && code ~ /[(,][ \t]*$/)
    }
  ')

count=0
while IFS= read -r line; do
  [[ -n $line ]] || continue
  echo "$line"
  count=$((count + 1))
done <<<"$report"
echo "$count JSON members searched by hand"
[[ $count -eq 0 ]]
