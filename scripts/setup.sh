#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang
  python3 python3-dev python3-pytest python3-hypothesis
  libmodest-dev libsimdjson-dev libre2-dev libicu-dev libtbb-dev libxxhash-dev
  libdeflate-dev zlib1g-dev libbrotli-dev
  libgtest-dev libbenchmark-dev libcli11-dev
  python3-setuptools python3-wheel python3-venv python3-pip python3-mypy
  python3-distributed python3-dask
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
