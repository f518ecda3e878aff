#!/usr/bin/env bash
# Runs one shard of in-process tests (the CTest entries InProcess.Shard<k>of<n>): the listed
# tests in one process of the test program. When that process dies in a test (a signal, a
# sanitizer report, an exit), the test that was running is failed by name and the shard goes on
# in a new process from the test after it, so a crash costs one test, not the rest of the shard.
# Fails when any test failed, crashed or did not run, or a process failed outside its tests;
# the last lines name each.
# Usage: run_shard.sh <test program> <list>   (the list: one full test name a line, in the
# program's order)
set -uo pipefail
program=$1
list=$2

mapfile -t names < <(grep -v '^$' "$list")
[[ ${#names[@]} -gt 0 ]] || { echo "shard: no tests in $list"; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrel-shard-XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

declare -A started=() passed=() skipped=() failed=() crashed=()
problems=()
pending=("${names[@]}")
while [[ ${#pending[@]} -gt 0 ]]; do
  # A flag file, since a shard's names outgrow a command line.
  (IFS=:; printf -- '--gtest_filter=%s\n' "${pending[*]}") >"$work/flags"
  # The shell's own word on a signal would name this script's line; the summary names the test.
  { "$program" "--gtest_flagfile=$work/flags" --gtest_brief=0 --gtest_color=no 2>&1 |
    tee "$work/output"; } 2>/dev/null
  status=${PIPESTATUS[0]}

  last=""
  while IFS= read -r name; do
    started[$name]=1
    last=$name
  done < <(grep -aoE '\[ RUN      \] [^ ]+$' "$work/output" | cut -c14-)
  # Result lines end in the test's time; gtest's closing summary repeats the names without it.
  run_failures=0
  while IFS=' ' read -r word name; do
    case $word in
      OK) passed[$name]=1 ;;
      SKIPPED) skipped[$name]=1 ;;
      FAILED) failed[$name]=1 run_failures=$((run_failures + 1)) ;;
    esac
  done < <(grep -aoE '\[ *(OK|SKIPPED|FAILED) *\] [^ ,]+(, where .*)? \([0-9]+ ms\)$' "$work/output" |
    sed -E 's/^\[ *([A-Z]+) *\] ([^ ,]+).*/\1 \2/')

  rest=()
  for name in "${pending[@]}"; do
    [[ -n ${started[$name]-} ]] || rest+=("$name")
  done
  if [[ $status -gt 128 ]]; then
    how="was killed by signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null))"
  else
    how="exited with status $status"
  fi
  if grep -aqE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$work/output"; then
    # The run came to its end: what it did not begin, the program does not have.
    if [[ $status -ne 0 && $run_failures -eq 0 ]]; then
      problems+=("the process $how after its last test")
    fi
    break
  elif [[ -n $last && -z ${passed[$last]-}${skipped[$last]-}${failed[$last]-} ]]; then
    failed[$last]=1
    crashed[$last]="the process $how in it"
  elif [[ ${#rest[@]} -eq 0 ]]; then
    [[ $status -eq 0 ]] || problems+=("the process $how after its last test")
    break
  elif [[ -z $last ]]; then
    # Nothing began: the rest are not run, and a failed process is named.
    [[ $status -eq 0 ]] || problems+=("the process $how before its first test")
    break
  else
    # Ended between two tests (a suite's set-up or tear-down): the next one is blamed, so that
    # every run moves on.
    last=${rest[0]}
    failed[$last]=1
    crashed[$last]="the process $how before it began"
    rest=("${rest[@]:1}")
  fi
  if [[ ${#rest[@]} -gt 0 ]]; then
    echo "shard: $last crashed (${crashed[$last]}); ${#rest[@]} more to run"
  fi
  pending=("${rest[@]}")
done

not_run=()
for name in "${names[@]}"; do
  [[ -n ${started[$name]-} || -n ${failed[$name]-} ]] || not_run+=("$name")
done
echo "shard: ${#names[@]} tests: ${#passed[@]} passed, ${#skipped[@]} skipped," \
  "${#failed[@]} failed, ${#not_run[@]} not run"
for name in "${names[@]}"; do
  [[ -n ${failed[$name]-} ]] || continue
  if [[ -n ${crashed[$name]-} ]]; then
    echo "shard: failed: $name (crashed: ${crashed[$name]})"
  else
    echo "shard: failed: $name"
  fi
done
for name in "${not_run[@]}"; do
  echo "shard: not run: $name"
done
for problem in "${problems[@]}"; do
  echo "shard: $problem"
done
[[ ${#failed[@]} -eq 0 && ${#not_run[@]} -eq 0 && ${#problems[@]} -eq 0 ]]
