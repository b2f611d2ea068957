#!/usr/bin/env bash
# Set-up, build, then start what can run: for now each program reports its version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
./build/cmd/tarno-server/tarno-server --version
./build/cmd/tarno-agent/tarno-agent --version
