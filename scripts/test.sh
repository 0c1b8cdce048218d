#!/bin/bash
# Runs every test: the Windows build under Wine, made once with mingw-w64's GCC and once with
# clang and lld, then the portable core natively under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz targets over their seeds
# and for 30 seconds each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in cross cross-clang native-asan native-tsan; do
    echo "=== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
echo "=== native-fuzz"
scripts/fuzz.sh 30
