#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config clang-format
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl sqlite3 systemd
  python3 jq
  libfltk1.3-dev xvfb libpng-dev fonts-symbola
  nginx
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# OpenSSH's server for the SSH transport tests, which start their own sshd on loopback. The
# package would start the system's sshd; a policy-rc.d that denies every service start keeps
# it stopped during the install.
if [[ ! -x /usr/sbin/sshd ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends openssh-server || true
  if ((own_policy)); then "${sudo_cmd[@]}" rm -f "$policy"; fi
fi

# Node.js and the MCP SDK client that the interoperability test drives.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
npm_ci_if_stale() {
  local dir="$1"
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
}
npm_ci_if_stale "$(dirname "$0")/../tests/mcp_sdk"

# The A2A JS SDK peers (tests/a2a_sdk) need Node.js 20 or later.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major >= 20)); then
  npm_ci_if_stale "$(dirname "$0")/../tests/a2a_sdk"
else
  echo "setup: Node.js $(node --version) is older than 20; the A2A SDK peers in tests/a2a_sdk" \
    "need 20 or later, so they are not installed and their tests are skipped." >&2
fi
