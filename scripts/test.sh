#!/usr/bin/env bash
# Builds Wendlock and runs every test three times over: a plain build with warnings as errors,
# an AddressSanitizer+UndefinedBehaviorSanitizer build, and a ThreadSanitizer build, each
# running the whole suite. Exits non-zero on the first failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

bash "$root/scripts/setup.sh"

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
  local dir="$root/$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DWENDLOCK_WERROR=ON "$@"
  ninja -C "$dir" -j "$jobs"
}

# run_ctest <build dir> [ctest options...]
run_ctest() {
  local dir="$root/$1"
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

echo "== build (warnings as errors)"
configure_and_build build
run_ctest build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DWENDLOCK_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan

echo "== ThreadSanitizer"
configure_and_build build-tsan -DWENDLOCK_TSAN=ON
# The sanitizer runtime needs a fixed address layout on kernels with high mmap randomisation.
tsan_runner=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_runner=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${tsan_runner[@]}" ctest --test-dir "$root/build-tsan" --output-on-failure --no-tests=error \
  -j "$jobs"

echo "== all tests passed"
