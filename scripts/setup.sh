#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building, testing, running and
# packaging Prendle.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libcli11-dev
          nlohmann-json3-dev qt6-base-dev qemu-utils xz-utils python3
          zlib1g-dev libzstd-dev libssl-dev libxxhash-dev liblzo2-dev libb2-dev liblzma-dev libbz2-dev dpkg-dev file groff-base
          libfuse3-dev fuse3 pkg-config sleuthkit)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
