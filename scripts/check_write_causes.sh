#!/usr/bin/env bash
# Fails when a failed file write is reported without the system's cause, or passes silently:
#   - an `if` that tests a publish or an append directly (its error is never named) and then
#     throws or writes a "could not" text;
#   - a catch that drops the error of a publish and throws anew;
#   - a publish or a new private file judged by `.ok()` alone (on its line or the next ones),
#     which turns the error into a yes or no;
#   - a std::ofstream (a variable, a temporary, a member) or a file opened for writing with
#     fopen, whose failures name no cause and often go unchecked.
# Such writes go through publish_file_or_throw and append_line_or_throw, whose messages end in
# the cause, or keep the platform's error and pass it on (file_failure_detail).
# src/platform (the writes themselves) and tests (*_test.cc) are left out.
# Usage: check_write_causes.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

# Writes whose failure is on purpose only a yes or no, as "file-pattern => reason". Add a line
# only with its reason.
allowed=(
  # A claim the create goes on without: the state root that cannot take it only loses the
  # protection against a second create.
  'src/providers/created_session_claims\.cc => an optional claim'
  # A cache: a failed save shows as cache_saved=false in the lookup's evidence and costs a rescan.
  'src/discovery/copilot_title_index\.cc => a cache'
  # Every line of the installer's helper log also goes to standard output: a file that cannot be
  # written loses only its copy.
  'src/installer/core/helper_log\.(h|cc) => a copy of standard output'
)

report=$(find src -type f \( -name '*.cc' -o -name '*.h' \) ! -path 'src/platform/*' \
  ! -name '*_test.cc' -print0 | sort -z |
  xargs -0 -r awk '
    function report(text) {
      if (!(text in seen)) { seen[text] = 1; print text }
    }
    FNR == 1 { untested = 0; dropped = 0; judged = 0; last_write = -100 }
    { code = $0; sub(/\/\/.*/, "", code); sub(/[ \t]+$/, "", code) }
    # The failure branch of a write tested in place, up to the end of its block: a few lines
    # cover a wrapped condition.
    untested > 0 {
      if (code ~ /throw |"could not /) { report(untested_at); untested = 0 }
      else if (code ~ /^[ \t]*}/ || --untested_lines == 0) untested = 0
    }
    dropped > 0 {
      if (code ~ /throw /) { report(dropped_at); dropped = 0 } else if (--dropped_lines == 0) dropped = 0
    }
    # A wrapped call: its `.ok()` stands a few lines below, at the start of a line.
    judged > 0 {
      if (code ~ /^[ \t]*\)*[ \t]*\.ok\(\)/) { report(judged_at); judged = 0 }
      else if (code ~ /;$/ || --judged_lines == 0) judged = 0
    }
    code ~ /if \(!?platform::(publish_file|append_line|write_new_private_file)\(/ {
      untested_at = FILENAME ":" FNR ": " code
      if (code ~ /throw |"could not /) report(untested_at)
      else if (code !~ /;$/) { untested = 1; untested_lines = 5 }
    }
    code ~ /(^|[^A-Za-z0-9_])(publish_file|write_new_private_file)[ \t]*\(/ {
      judged_at = FILENAME ":" FNR ": " code
      if (code ~ /(publish_file|write_new_private_file)[ \t]*\(.*\)[ \t]*\.ok\(\)/) report(judged_at)
      else { judged = 1; judged_lines = 4 }
    }
    code ~ /(^|[^A-Za-z0-9_:])(std::)?w?ofstream([^A-Za-z0-9_]|$)/ ||
        code ~ /(^|[^A-Za-z0-9_.>])(::|std::)?fopen[ \t]*\([^;]*"[wa]/ {
      report(FILENAME ":" FNR ": " code)
    }
    code ~ /(publish_file|append_line|write_new_private_file|publish_file_atomically|publish_file_or_throw|append_line_or_throw)\(/ {
      last_write = FNR
    }
    # A catch that names nothing cannot pass its error on.
    code ~ /catch \((\.\.\.|const [A-Za-z_:]+ *&)\)/ && FNR - last_write <= 3 {
      dropped_at = FILENAME ":" FNR ": " code
      if (code ~ /throw /) report(dropped_at); else { dropped = 1; dropped_lines = 3 }
    }
  ')

source "$(dirname "$0")/guard_allowed.sh"

count=0
while IFS= read -r line; do
  [[ -n $line ]] || continue
  is_allowed "${line%%:*}" && continue
  echo "$line"
  count=$((count + 1))
done <<<"$report"
echo "$count write failures without their cause"
[[ $count -eq 0 ]]
