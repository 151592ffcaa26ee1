#!/usr/bin/env bash
# Entry point of the proxy benchmark: builds Wendlock and the bench tools, then runs
# proxy_bench.py with any options given here (see --help and bench_build.sh).
#   bash bench/proxy_bench.sh [--install-peers] [--quick] [--json out.json] ...
# --install-peers installs microsocks, dante-server, tinyproxy and wrk from Debian first (root).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_build.sh"
bench_main proxy_bench.py "microsocks dante-server tinyproxy wrk" "$@"
