#!/usr/bin/env bash
# Fails when a string literal of src/ names a provider's folder, or a key of the Tamrel server in
# Codex's config.toml, outside the one file that composes it: a second place that composes such a
# path keeps its own copy of the rules (CODEX_HOME, the home folder's fallback) and drifts. Call
# the home's function instead. Tests (*_test.cc) are left out: they build fixture trees.
# Usage: check_provider_facts.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
source "$(dirname "$0")/source_literals.sh"
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

# "literal-pattern => home-file-pattern", extended regular expressions over the whole literal
# (quotes included) and the file's path.
facts=(
  '"\.codex" => src/providers/provider_folders\.cc'
  '"\.copilot" => src/providers/provider_folders\.cc'
  '"\.gemini" => src/providers/provider_folders\.cc'
  '"\.claude" => src/providers/provider_folders\.cc'
  '"[[(]*mcp_servers\.tamrel([^A-Za-z0-9_-].*)?" => src/providers/codex_cursor/codex_tamrel_server\.(h|cc)'
  '".*[^A-Za-z0-9_]env_vars([^A-Za-z0-9_].*)?" => src/providers/codex_cursor/codex_tamrel_server\.(h|cc)'
)

breaks=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  literal=${rest#*:}
  for fact in "${facts[@]}"; do
    literal_pattern=${fact%% => *}
    home_pattern=${fact#* => }
    [[ $literal =~ ^($literal_pattern)$ ]] || continue
    [[ $file =~ ^($home_pattern)$ ]] && continue
    echo "$file:$line: $literal belongs in ${home_pattern//\\/}"
    breaks=$((breaks + 1))
  done
done < <(source_literals '\.(codex|copilot|gemini|claude)"|mcp_servers\.tamrel|env_vars')

echo "$breaks provider facts outside their homes"
[[ $breaks -eq 0 ]]
