# Sourced by the set-up scripts: moves to the project root, installs what is missing and sets up
# the compiler cache that survives between clean clones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/skiffdrop-ccache}"
mkdir -p "$CCACHE_DIR"
jobs="$(nproc)"
