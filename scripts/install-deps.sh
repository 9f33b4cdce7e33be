#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs the demo with.
# Does nothing when every package is already present; runs `apt-get update` at most once.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ make
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  lldb python3-lldb-14 libdw-dev openmpi-bin libopenmpi-dev gfortran python3-mpi4py
  mpich libmpich-dev
  slurm-wlm munge
  openssl python3 ca-certificates
  util-linux iproute2 curl
  vde2 nftables
  chromium fonts-dejavu-core
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
