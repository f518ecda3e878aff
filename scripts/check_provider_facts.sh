#!/usr/bin/env bash
# Fails when a string literal of src/ names a provider's folder or file, or a key of the Tamrel
# server in Codex's config.toml, outside the one file that composes it: a second place that
# composes such a path keeps its own copy of the rules (CODEX_HOME, the home folder's fallback)
# and drifts. Call the home's function instead. A folder counts wherever it stands in the
# literal ("/.codex/plugins/", ".claude.json", ".vscode-insiders/extensions"); a literal with a
# blank is a sentence for people, not a path. Tests (*_test.cc) are left out: they build fixture
# trees.
# Usage: check_provider_facts.sh [tree]   (the tree holding src/; default: this repository)
set -uo pipefail
source "$(dirname "$0")/source_literals.sh"
root=${1:-"$(dirname "$0")/.."}
cd "$root" || exit 2

# "literal-pattern => home-file-pattern", extended regular expressions over the whole literal
# (quotes included) and the file's path. A path's characters: no quote, no blank.
path_part='[^"[:space:]]*'
folder_homes='src/providers/provider_folders\.(h|cc)|src/installer/core/installer_layout\.(h|cc)'
facts=(
  # The folder as a name of its own: at the start or after a slash (a raw string's parenthesis
  # included), and ending there or going on with a separator.
  "\"[(]?($path_part/)?\\.(codex|copilot|gemini|claude|cursor|vscode)([-./)]$path_part)?\" => $folder_homes"
  "\"${path_part}opencode/$path_part\" => $folder_homes"
  "\"${path_part}config\\.toml$path_part\" => $folder_homes"
  '"[[(]*mcp_servers\.tamrel([^A-Za-z0-9_-].*)?" => src/providers/codex_cursor/codex_tamrel_server\.(h|cc)'
  '".*[^A-Za-z0-9_]env_vars([^A-Za-z0-9_].*)?" => src/providers/codex_cursor/codex_tamrel_server\.(h|cc)'
)

# Literals kept where they stand, as "file-pattern => reason". Add a line only with its reason.
allowed=(
  # The Cursor bridge loader is JavaScript that Cursor runs: it finds its own home folder.
  'src/installer/cursor/bridge_loader\.cc => a JavaScript text run by Cursor'
)

source "$(dirname "$0")/guard_allowed.sh"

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
    is_allowed "$file" && continue
    home=${home_pattern//\\/}
    home=${home//(h|cc)/*}
    echo "$file:$line: $literal belongs in ${home//|/ or }"
    breaks=$((breaks + 1))
  done
done < <(source_literals '\.(codex|copilot|gemini|claude|cursor|vscode)|opencode/|config\.toml|mcp_servers\.tamrel|env_vars')

echo "$breaks provider facts outside their homes"
[[ $breaks -eq 0 ]]
