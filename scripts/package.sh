#!/usr/bin/env bash
# Builds the release programs without tests and the Debian package
# build/package/prendle_VERSION_ARCH.deb (install it with: sudo apt install ./that.deb).
# scripts/check-package.sh tries it on a clean Debian 12 root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset package >/dev/null
cmake --build --preset package
rm -f build/package/prendle_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/prendle_*.deb
