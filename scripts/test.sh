#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite, the Debian package (built
# and checked by lintian), the Windows implementation of the operating-system layer under Wine, the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, each fuzz target for a bounded time, then the whole program built for Windows
# and tried under Wine, and the suite's Windows build under Wine. "--quick" runs the plain suite
# only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh build

# On a machine's first run, Qt and libcurl for Windows come from the archives of
# KADROVOZ_WINDOWS_ARCHIVES (.ci/run names one) in seconds, or else take most of an hour to
# build. A build goes on beside the Linux stages, at the lowest priority, so that the cores those
# stages leave idle (tests waiting for servers, Wine and timers) go to it; the Windows stages wait
# for it. Archives are restored and sources fetched first, as apt-get cannot run twice at once.
libs_pid=""
libs_out="$root/build/windows-libs.out"
if [ "${1:-}" != "--quick" ] && ! bash scripts/windows-libs.sh --print-prefix > /dev/null 2>&1; then
  bash scripts/windows-libs.sh --fetch
  if ! bash scripts/windows-libs.sh --print-prefix > /dev/null 2>&1; then
    # A process group of its own, so that a failed run ends its compilers too, but in this
    # session: the kernel shares the cores between sessions (autogroups) before nice values
    # count, and a session of its own would take half of them whatever its nice value.
    set -m
    nice -n 19 bash scripts/windows-libs.sh > "$libs_out" 2>&1 &
    libs_pid=$!
    set +m
    trap '[ -n "$libs_pid" ] && kill -- "-$libs_pid" 2>/dev/null || true' EXIT
  fi
fi

(cd build && ctest --output-on-failure -j2 --timeout 600)
[ "${1:-}" = "--quick" ] && exit 0

echo "== the Debian package, checked by lintian and desktop-file-validate"
bash scripts/package.sh

echo "== the operating-system layer built for Windows, under Wine"
bash scripts/windows-os-layer.sh

echo "== the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/setup.sh build-asan -DKADROVOZ_SANITIZE=address,undefined -DKADROVOZ_BENCH=OFF
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/tests/sanitizers/lsan.supp" \
  ctest --output-on-failure -j2 --timeout 900)

echo "== the threaded tests under ThreadSanitizer"
bash scripts/setup.sh build-tsan -DKADROVOZ_SANITIZE=thread -DKADROVOZ_BENCH=OFF
# die_after_fork=0: the tests start helper processes from threaded programs, and each child runs
# exec at once; atexit_sleep_ms=0: no second of grace at exit, or a quick exit would look slow
(cd build-tsan &&
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:atexit_sleep_ms=0:suppressions=$root/tests/sanitizers/tsan.supp" \
  ctest --output-on-failure -j2 --timeout 900 -L threaded)

echo "== fuzzing"
bash scripts/fuzz.sh

if [ -n "$libs_pid" ]; then
  echo "== waiting for Qt and libcurl for Windows (log: $libs_out)"
  wait "$libs_pid" || { tail -n 40 "$libs_out"; echo "building the Windows libraries failed"; exit 1; }
  libs_pid=""
  cat "$libs_out"
fi

echo "== the whole program built for Windows (Qt and libcurl from Debian's sources, cached), tried under Wine"
bash scripts/windows.sh
bash scripts/windows-smoke.sh

echo "== the feed, HTTP client, slot, retry, download, backup and window tests built for Windows, under Wine"
bash scripts/windows-suite.sh
