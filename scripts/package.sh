#!/usr/bin/env bash
# Builds every program in Release (no sanitizers, tests or benchmarks) in build-package/ and
# stages the installation package in dist/:
#   dist/tamrel-<version>/   payload/, manifest.json, install.sh, uninstall.sh
#   dist/tamrel-<version>.tar.gz
# Usage: bash scripts/package.sh [jobs]
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$source_dir/build-package"
jobs="${1:-$(nproc)}"

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMREL_SANITIZE=OFF \
  -DTAMREL_TESTS=OFF -DTAMREL_BENCH=OFF -DTAMREL_WARNINGS_AS_ERRORS="${TAMREL_WARNINGS_AS_ERRORS:-ON}"
cmake --build "$build" -j "$jobs" --target tamrel tamrel-tester tamrel-installer \
  installer-silent-launcher tamrel-mailbox tamrel-api-service tamrel-relay tamrel-user-broker \
  tamrel-sc
bash "$source_dir/scripts/stage_package.sh" "$build" "$source_dir/dist"
