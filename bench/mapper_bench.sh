#!/usr/bin/env bash
# Entry point of the port mapper benchmark: builds Wendlock and the bench tools, then runs
# mapper_bench.py with any options given here (see --help and bench_build.sh).
#   bash bench/mapper_bench.sh [--install-peers] [--quick] [--json out.json] ...
# --install-peers installs socat, haproxy, rinetd, stunnel4 and openssl from Debian first (root).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench_build.sh"
bench_main mapper_bench.py "socat haproxy rinetd stunnel4 openssl" "$@"
