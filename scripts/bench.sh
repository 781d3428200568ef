#!/usr/bin/env bash
# Installs what is missing, builds, and prints the benchmark figures: feed reading at scale, then
# album downloads through the real window, kadrovoz-fetch, curl --parallel (keeping connections and
# not) and wget from nginx, on loopback and through a relay that makes the round trip 20 ms, then
# kadrovoz-backup over owners of 1,000 and 10,000 albums of one photo, then kadrovoz-backup against
# curl where the image server restarts mid-album or refuses every connection, and over a link of
# 50 +- 20 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8791
bash scripts/setup.sh build
# the program reads its service's address from its build: one built for the benchmark's nginx
bash scripts/setup.sh build-bench -DKADROVOZ_API_BASE="http://127.0.0.1:$port" -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF
build/bench/feed_bench --benchmark_min_time=0.2
python3 bench/download_bench.py --build build --port "$port" --window build-bench/kadrovoz "$@"
python3 bench/backup_bench.py --build build --port "$((port + 2))"
python3 bench/outage_bench.py --build build --port "$((port + 4))"
python3 bench/link_bench.py --build build --port "$((port + 6))"
