#!/usr/bin/env bash
# Entry point of the proxy benchmark: builds Wendlock and the bench tools into build-bench (an
# incremental build), then runs proxy_bench.py with any options given here (see --help).
#   bash bench/proxy_bench.sh [--install-peers] [--quick] [--json out.json] ...
# --install-peers installs microsocks, dante-server, tinyproxy and wrk from Debian first (root).
# WENDLOCK_BIN chooses another Wendlock binary; WENDLOCK_BENCH_BUILD another build directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WENDLOCK_BENCH_BUILD:-$root/build-bench}"

args=()
for arg in "$@"; do
  if [[ "$arg" == "--install-peers" ]]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q microsocks dante-server tinyproxy wrk
  else
    args+=("$arg")
  fi
done

cmake -S "$root" -B "$build" -G Ninja -DWENDLOCK_BENCH=ON -DWENDLOCK_TESTS=OFF >/dev/null
ninja -C "$build" wendlock proxy_bench_origin proxy_bench_client >/dev/null
exec python3 "$root/bench/proxy_bench.py" --wendlock "${WENDLOCK_BIN:-$build/wendlock}" \
  --tools "$build/bench" "${args[@]}"
