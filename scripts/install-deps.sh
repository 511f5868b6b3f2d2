#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; with --bench also those
# that only `make bench` uses (an SMB server to compare with, and gnuplot for the chart).
# Idempotent: prints nothing and touches nothing when every package is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libpcre2-dev
  libgtest-dev libgmock-dev
  libssl-dev            # tests and benchmarks only: an independent Blowfish to compare with
  iproute2 util-linux   # network and UTS namespaces for end-to-end tests
  python3 python3-dbfread
  libgtk-3-dev          # the desktop tray (optional: without it the program is headless only)
  xvfb trayer xdotool x11-apps  # the desktop tray's test: X server, tray host, input, screenshots
  clang-14 libfuzzer-14-dev     # `make fuzz`: the fuzz targets build with clang and libFuzzer
)
if [ "${1:-}" = --bench ]; then
  # An SMB share to compare with (the bench script starts its own smbd from a private
  # configuration; on a host run by systemd the package also enables the system's smbd
  # service, which is why only `make bench` asks for it) and the request-rate chart.
  packages+=(samba libsmbclient-dev gnuplot-nox)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
