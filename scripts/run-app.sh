#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/skiffdrop-ccache}"
mkdir -p "$CCACHE_DIR"
build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSKIFF_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

if [ -x "$build/src/app/skiffdrop" ]; then
  exec "$build/src/app/skiffdrop"
fi
echo "Built the back end and tools in $build; the window program is not part of this build yet."
