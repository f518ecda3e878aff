#!/usr/bin/env bash
# Installs the unpacked Linux payload for the SSH user who runs it:
#   ~/.local/bin/tamrel (and any other program of bin/), and the Codex plugin under
#   ~/.local/share/tamrel/plugins.
# Per user and never a system folder: the node's state root, mailbox and registry are the SSH
# user's own, and a root login must not replace the program of every other account. The SSH
# transports look in ~/.local/bin after PATH, so a node with nothing but sshd finds it.
set -euo pipefail

payload="${1:?usage: install-tamrel-remote-linux.sh <unpacked payload folder>}"
home="${HOME:?HOME is not set}"
bin_dir="$home/.local/bin"
share_dir="$home/.local/share/tamrel"

mkdir -p "$bin_dir" "$share_dir"

# Each program lands under a temporary name and is renamed over the old one, so a tamrel that
# is running keeps its own file and a half-copied file is never started.
for program in "$payload"/bin/*; do
  [ -f "$program" ] || continue
  name="$(basename "$program")"
  install -m 0755 "$program" "$bin_dir/.$name.new.$$"
  mv -f "$bin_dir/.$name.new.$$" "$bin_dir/$name"
done

if [ -d "$payload/plugins" ]; then
  rm -rf "$share_dir/plugins.new.$$"
  cp -R "$payload/plugins" "$share_dir/plugins.new.$$"
  rm -rf "$share_dir/plugins"
  mv "$share_dir/plugins.new.$$" "$share_dir/plugins"
fi

# The program must start here (right architecture, libraries present).
"$bin_dir/tamrel" --version >/dev/null
echo "tamrel installed at $bin_dir/tamrel"
