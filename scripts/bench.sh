#!/usr/bin/env bash
# Installs what is missing, builds, and prints the benchmark figures: feed reading at scale, then
# album downloads against curl --parallel and wget on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
build/bench/feed_bench --benchmark_min_time=0.2
python3 bench/download_bench.py --build build "$@"
