#!/bin/bash
# Builds Korvanel-Daemon-Windows-Bridge.dll with mingw-w64 and runs the example host and the example
# service manager under Wine. Only the DLL and the two example programs are built; the tests and
# benchmarks are built by scripts/test.sh or by `cmake --build --preset cross`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset cross
cmake --build --preset cross --target Korvanel-Daemon-Windows-Bridge example_host service_manager
cd build/cross/bin
../wine-run.sh example_host.exe
../wine-run.sh service_manager.exe
