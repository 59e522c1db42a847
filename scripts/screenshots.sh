#!/usr/bin/env bash
# Regenerates the user guide's screenshots: runs the offscreen walk through the wizard
# (tests/gui) and copies the pages it photographed into docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target prendle_gui_tests
rm -rf build/debug/screenshots
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 build/debug/bin/prendle_gui_tests
mkdir -p docs/screenshots
rm -f docs/screenshots/*.png
cp build/debug/screenshots/*.png docs/screenshots/
ls docs/screenshots
