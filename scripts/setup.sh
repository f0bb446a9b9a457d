#!/usr/bin/env bash
# Installs the Debian packages the build, tests, benchmarks, fuzzers and the package checks need.
# Only what is missing is installed; a second run installs nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  xvfb xauth
  rapidjson-dev nlohmann-json3-dev libsimdjson-dev
  dpkg-dev file
  qt6-l10n-tools qt6-tools-dev qt6-svg-dev
  lintian appstream desktop-file-utils xdotool x11-utils
  at-spi2-core python3-pyatspi dbus-daemon
  libmosquitto-dev mosquitto mosquitto-clients openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} required packages are installed; nothing to do."
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo is available." >&2
  exit 1
fi

echo "setup: installing missing packages: ${missing[*]}"
echo "setup: running apt-get update first"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done."
