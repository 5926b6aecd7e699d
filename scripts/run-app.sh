#!/usr/bin/env bash
# Installs what is needed, builds the window program and starts it (a second start only brings
# the running one's window forward).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake --preset release
cmake --build --preset release --target skiffdrop -j "$jobs"

exec "$root/build/release/src/app/skiffdrop"
