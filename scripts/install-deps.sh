#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need. Safe to run again:
# apt is only asked when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config git
  libboost1.81-dev libssl-dev openssl libsqlite3-dev nlohmann-json3-dev libexpected-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libglib2.0-dev dbus xdg-utils
  ca-certificates curl iproute2 procps psmisc python3 iperf3 time sqlite3
  chromium xvfb xauth fonts-noto-cjk trayer
  librsvg2-bin desktop-file-utils libx11-dev libxtst-dev x11-apps netpbm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; only install it when there is none.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
