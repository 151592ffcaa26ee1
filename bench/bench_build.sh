# Sourced by proxy_bench.sh and mapper_bench.sh: `bench_main SCRIPT "PACKAGES" ARGS...` installs
# PACKAGES from Debian first when ARGS hold --install-peers (root), builds Wendlock and the bench
# tools into build-bench (an incremental build), then runs bench/SCRIPT with the other ARGS.
# WENDLOCK_BIN chooses another Wendlock binary; WENDLOCK_BENCH_BUILD another build directory.
bench_main() {
  local script="$1" packages="$2"
  shift 2
  local root build
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="${WENDLOCK_BENCH_BUILD:-$root/build-bench}"
  local args=()
  for arg in "$@"; do
    if [[ "$arg" == "--install-peers" ]]; then
      apt-get update -q
      # shellcheck disable=SC2086
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q $packages
    else
      args+=("$arg")
    fi
  done
  cmake -S "$root" -B "$build" -G Ninja -DWENDLOCK_BENCH=ON -DWENDLOCK_TESTS=OFF >/dev/null
  ninja -C "$build" wendlock proxy_bench_origin proxy_bench_client mapper_bench_tls_origin >/dev/null
  exec python3 "$root/bench/$script" --wendlock "${WENDLOCK_BIN:-$build/wendlock}" \
    --tools "$build/bench" "${args[@]}"
}
