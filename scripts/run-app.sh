#!/usr/bin/env bash
# Installs what is needed, builds the window program and starts it (a second start only brings
# the running one's window forward).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSKIFF_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

exec "$build/src/app/skiffdrop"
