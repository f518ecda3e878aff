#!/usr/bin/env bash
# Fails when a range-for walks what only a temporary holder keeps alive. The loop binds its
# range to a reference, and only the outermost temporary of that expression lives on: a holder
# (a shared_ptr, an optional, a lock guard) that a call returns is destroyed before the body
# runs, and the loop reads what the holder owned. The shapes seen:
#   - a call's result dereferenced: `*f()`, `*cache.rows()`;
#   - a member reached through a call's result: `f()->rows`;
#   - a holder's accessor on a call's result: `f().value()`, `.get()`, `.lock()`;
#   - a member function or subscript on what a free call returned: `f().rows()`, `f()[0]`.
# Hold the holder in a local (or in the loop's init-statement) and walk `*holder`. The shared
# snapshots (SharedSnapshot) refuse the habit at compile time in every spelling
# (scripts/check_holder_refusals.sh); this check sees the other holders.
# Usage: check_range_holders.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

report=$(find src -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 -r awk '
    # The line without comments, and with the insides of string and character literals blanked.
    function code_of(line,    out, i, c, n, quote) {
      out = ""; n = length(line); quote = ""
      for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        if (in_block) {
          if (c == "*" && substr(line, i + 1, 1) == "/") { in_block = 0; i++ }
          continue
        }
        if (quote != "") {
          if (c == "\\") { i++; continue }
          if (c == quote) { quote = ""; out = out c }
          continue
        }
        if (c == "/" && substr(line, i + 1, 1) == "/") break
        if (c == "/" && substr(line, i + 1, 1) == "*") { in_block = 1; i++; continue }
        if (c == "\"" || (c == "\x27" && substr(line, i - 1, 1) !~ /[0-9A-Fa-f]/)) quote = c
        out = out c
      }
      return out
    }
    # The index of the parenthesis closing the one at `open`, or 0.
    function closing(text, open,    i, c, depth) {
      depth = 0
      for (i = open; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "(") depth++
        else if (c == ")" && --depth == 0) return i
      }
      return 0
    }
    # The range of a range-for header, or "" for a classic for.
    function range_of(header,    i, c, depth, semis, start) {
      depth = 0; semis = 0; start = 1
      for (i = 1; i <= length(header); i++) {
        c = substr(header, i, 1)
        if (c ~ /[([{]/) depth++
        else if (c ~ /[)\]}]/) depth--
        else if (c == ";" && depth == 0) { semis++; start = i + 1 }
      }
      if (semis > 1) return ""
      depth = 0
      for (i = start; i <= length(header); i++) {
        c = substr(header, i, 1)
        if (c ~ /[([{]/) depth++
        else if (c ~ /[)\]}]/) depth--
        else if (c == ":" && depth == 0) {
          if (substr(header, i + 1, 1) == ":") { i++; continue }
          return substr(header, i + 1)
        }
      }
      return ""
    }
    function holds_by_temporary(range,    end) {
      gsub(/[ \t]+/, "", range)
      if (range ~ /^\*/ && range ~ /\(/) return 1
      if (range ~ /\)->/) return 1
      if (range ~ /\)\.(value|get|lock|operator\*)\(/) return 1
      if (match(range, /^(::)?[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(<[^()]*>)?\(/)) {
        end = closing(range, RLENGTH)
        if (end > 0 && substr(range, end + 1) ~ /^(\.[A-Za-z_][A-Za-z0-9_]*)*(\[|\()/)
          return 1
      }
      return 0
    }
    FNR == 1 { in_block = 0; collecting = 0 }
    {
      code = code_of($0)
      if (!collecting) {
        if (!match(code, /(^|[^A-Za-z0-9_])for[ \t]*\(/)) next
        collecting = 1; header = ""; started = FNR; text = ""
        code = substr(code, RSTART + RLENGTH - 1)
      }
      text = text " " code
      gsub(/[ \t]+/, " ", text)
      sub(/^ /, "", text)
      open = index(text, "(")
      end = closing(text, open)
      if (end == 0) next
      collecting = 0
      header = substr(text, open + 1, end - open - 1)
      range = range_of(header)
      if (range != "" && holds_by_temporary(range))
        print FILENAME ":" started ": for " substr(text, 1, end)
    }
  ')

count=$(grep -c . <<<"$report")
[[ $count -eq 0 ]] || echo "$report"
echo "$count range-for loops over what a temporary holder owns"
[[ $count -eq 0 ]]
