#!/usr/bin/env bash
# Retakes docs/window.png: the window under Xvfb against the sample photo service, the sample
# albums listed and one of them downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
work=$(mktemp -d)
python3 tools/sample_service.py --port 0 > "$work/service.out" &
service=$!
trap 'kill $service 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q "^PORT" "$work/service.out" && break; sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$work/service.out")
mkdir -p docs
# the list is sorted as a Russian user's system sorts it
LC_ALL=ru_RU.UTF-8 xvfb-run -a -s "-screen 0 1280x1024x24" build/kadrovoz-screenshot "http://127.0.0.1:$port" \
  "Отпуск 2024 \\ Пляж" "$work/albums" docs/window.png
echo "docs/window.png retaken"
