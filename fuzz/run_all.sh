#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each to a budget of inputs, then prints each target's executed count and findings.
# Not part of CI: a run takes a while and keeps several cores busy.
#
#   fuzz/run_all.sh                 every target
#   fuzz/run_all.sh uri text        only these (names without _fuzz)
#
# FUZZ_RUNS     inputs per target, shared among the jobs (default 10000000)
# FUZZ_JOBS     parallel libFuzzer jobs, one core each (default 6)
# FUZZ_SECONDS  time limit of each job (default 1800); a target that reaches it reports fewer runs
# FUZZ_BUILD    build directory (default build-fuzz in the repository)
#
# Runs live in $FUZZ_BUILD/fuzz-runs/<target>/: the corpus grown there (the seeds in
# fuzz/corpus/<target>/ are only read), the job logs and the findings (crash-*, leak-*,
# timeout-*, oom-*). The exit status is 1 when any target had a finding or fell short.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-6}
seconds=${FUZZ_SECONDS:-1800}

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: install it with apt-get install clang" >&2
  exit 2
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DWENDLOCK_FUZZ=ON \
    -DWENDLOCK_TESTS=OFF -DWENDLOCK_WERROR=ON >/dev/null
fi

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
ninja -C "$build" -j"$jobs" "${targets[@]/%/_fuzz}" >/dev/null

per_job=$(((runs + jobs - 1) / jobs))
# A finding stops its job at once; leaks are findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The sum over a target's job logs of the inputs each job executed.
executed() {
  local total=0 count log
  for log in "$1"/fuzz-*.log; do
    count=$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 |
      grep -o '[0-9]*$' || true)
    if [[ -z $count ]]; then
      # A job stopped by a finding prints no final stats: its last status line counts.
      count=$(grep -a -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
    fi
    total=$((total + ${count:-0}))
  done
  echo "$total"
}

status=0
report=()
for target in "${targets[@]}"; do
  binary=$build/fuzz/${target}_fuzz
  run=$build/fuzz-runs/$target
  mkdir -p "$run/corpus" "$run/findings"
  rm -f "$run"/fuzz-*.log
  started=$(date +%s)
  echo "== $target: $jobs jobs of $per_job inputs, at most ${seconds}s each"
  (cd "$run" && "$binary" -jobs="$jobs" -workers="$jobs" -runs="$per_job" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$run/findings/" corpus "$root/fuzz/corpus/$target" >/dev/null 2>&1) || true
  elapsed=$(($(date +%s) - started))
  count=$(executed "$run")
  findings=$(find "$run/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o \
    -name 'timeout-*' -o -name 'oom-*' \) | sort)
  line=$(printf '%-22s %12s inputs %6ss' "$target" "$count" "$elapsed")
  if [[ -n $findings ]]; then
    line+="  FINDINGS: $(echo "$findings" | wc -l) in $run/findings"
    status=1
  elif ((count < runs)); then
    line+="  short of $runs"
    status=1
  fi
  echo "$line"
  report+=("$line")
done

echo
echo "target                     executed      time"
printf '%s\n' "${report[@]}"
exit $status
