#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test/benchmark frameworks
  cmake g++ make pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  # numerical libraries
  libfftw3-dev libgsl-dev libopenblas-dev libeigen3-dev liblbfgs-dev libnuma-dev
  # raw file, settings and DICOM
  qtbase5-dev libboost-dev libdcmtk-dev dcmtk zlib1g-dev
  # test-only tools: DICOM validator and reader, clang with libFuzzer
  dicom3tools python3-pydicom clang libfuzzer-14-dev libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
