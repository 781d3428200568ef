#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package that building, running and
# testing Kadrovoz need, then builds. Usage: scripts/setup.sh [build folder] [extra cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config
  qt6-base-dev libgl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool fonts-dejavu-core fonts-wine
  python3 nginx-light procps curl wget time vde2
  clang libclang-rt-14-dev
  xdg-user-dirs man-db bash-completion librsvg2-bin
)
bash scripts/install-missing.sh "${packages[@]}"

build="${1:-build}"
shift || true
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$build/configure.log" 2>&1 || {
  cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)"
