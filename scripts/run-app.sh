#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSKIFF_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

if [ -x "$build/src/app/skiffdrop" ]; then
  exec "$build/src/app/skiffdrop"
fi
echo "Built the back end and tools in $build; the window program is not part of this build yet."
