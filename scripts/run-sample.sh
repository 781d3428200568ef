#!/usr/bin/env bash
# Builds Kadrovoz against the sample photo service on 127.0.0.1:8765, starts the service and
# opens the window. Downloaded albums go beside that build's program, in build-sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8765
bash scripts/setup.sh build-sample -DKADROVOZ_API_BASE="http://127.0.0.1:$port" -DKADROVOZ_TESTS=OFF -DKADROVOZ_BENCH=OFF

python3 tools/sample_service.py --port "$port" > build-sample/sample_service.out 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "^PORT" build-sample/sample_service.out 2>/dev/null && break
  kill -0 $service 2>/dev/null || { cat build-sample/sample_service.out; echo "The sample service did not start (is port $port taken?)"; exit 1; }
  sleep 0.1
done
echo "Sample photo service on http://127.0.0.1:$port; albums download into $(pwd)/build-sample/"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build-sample/kadrovoz
else
  echo "No display: the window opens on a virtual one (Xvfb) and is not visible."
  xvfb-run -a -s "-screen 0 1280x1024x24" build-sample/kadrovoz
fi
