#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time (FUZZ_SECONDS, default 60),
# starting from the seeds in tests/fuzz/corpus. A crash or a broken invariant fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ bash scripts/setup.sh build-fuzz -DKADROVOZ_FUZZ=ON -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF \
  -DKADROVOZ_SANITIZE=address,undefined,fuzzer-no-link
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
summary=()
for target in extractor strtoint catalogue http_client page_link; do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  echo "fuzzing $target for ${seconds}s"
  if ! build-fuzz/tests/fuzz/${target}_fuzz "$work/$target" "tests/fuzz/corpus/$target" -max_total_time="$seconds" \
       -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="build-fuzz/$target-" > "$log" 2>&1; then
    tail -40 "$log"
    echo "$target: FAILED; the input that failed is in build-fuzz/$target-*"
    status=1
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  summary+=("$(printf '%-12s %10s executions %8s per second' "$target" "${runs:-?}" "${rate:-?}")")
done
printf '%s\n' "${summary[@]}"
exit $status
