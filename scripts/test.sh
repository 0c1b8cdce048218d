#!/bin/bash
# Runs every test: the format check of the sources; the Windows build under Wine, made once with
# mingw-w64's GCC and once with clang and lld; the portable core natively under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer (in a shuffled order); then the fuzz
# targets over their seeds and for 30 seconds each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "=== format"
scripts/format.sh --check
jobs=$(nproc)
# The native tests run in a shuffled order, so that none depends on another; the seed is printed
# so that a failing order can be run again (KDWB_TEST_SEED=N scripts/test.sh).
seed=${KDWB_TEST_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
for preset in cross cross-clang native-asan native-tsan; do
    echo "=== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    case "$preset" in
        native-*)
            echo "native tests shuffled with seed $seed"
            GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed ctest --preset "$preset" -j "$jobs" ;;
        *)
            ctest --preset "$preset" -j "$jobs" ;;
    esac
done
echo "=== native-fuzz"
scripts/fuzz.sh 30
