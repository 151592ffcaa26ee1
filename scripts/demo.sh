#!/usr/bin/env bash
# Builds Wendlock and runs it in a folder of its own (demo/, kept out of git), so the demo's
# settings and log files never mix with a real configuration.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DWENDLOCK_WERROR=ON
ninja -C "$root/build" -j "$(nproc)" wendlock

mkdir -p "$root/demo"
cd "$root/demo"
"$root/build/wendlock" -help
