#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the server need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev zlib1g-dev liblz4-dev libssl-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libcli11-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev uuid-dev libhowardhinnant-date-dev
  libgit2-dev libxml2-dev libtomlplusplus-dev
  # WebDAV client tests: the conformance suite, a TCP-to-Unix-socket bridge, a command-line client
  litmus socat cadaver
)

# `make fuzz` also needs clang with its sanitizer and libFuzzer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
