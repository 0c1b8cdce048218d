#!/bin/bash
# Builds Korvanel-Daemon-Windows-Bridge.dll with mingw-w64 and runs the example host and the example
# service manager under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset cross
cmake --build --preset cross
cd build/cross/bin
../wine-run.sh example_host.exe
../wine-run.sh service_manager.exe
