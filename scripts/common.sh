# Sourced by the set-up scripts: moves to the project root, installs what is missing and sets up
# the compiler cache that survives between clean clones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/skiffdrop-ccache}"
# Paths inside the checkout count relative to it, so clean clones in other folders share the cache.
export CCACHE_BASEDIR="$root"
mkdir -p "$CCACHE_DIR"
jobs="$(nproc)"
