# Sourced by the guards that judge string literals. source_literals PATTERN prints
# "file:line:literal" for each literal of a code line in src/ (tests left out) whose line matches
# the extended regular expression PATTERN. Line comments are prose, not texts; each literal of a
# code line is judged alone.
source_literals() {
  find src -type f \( -name '*.cc' -o -name '*.h' \) ! -name '*_test.cc' -print0 | sort -z |
    xargs -0 -r grep -HnE "$1" |
    while IFS= read -r hit; do
      local file=${hit%%:*}
      local rest=${hit#*:}
      local code=${rest#*:}
      [[ $code =~ ^[[:space:]]*// ]] && continue
      grep -oE '"([^"\\]|\\.)*"' <<<"$code" | sed "s|^|$file:${rest%%:*}:|"
    done
}
