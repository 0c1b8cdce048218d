#!/bin/bash
# Runs every benchmark of a Windows build under Wine, one after another, each printing the
# library's figure beside its raw baseline and their ratio: scripts/bench.sh [BUILD_DIR]
# (default build/cross, which must be built).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/cross}
cd "$build/bin"
for bench in result_bench process_bench tree_kill_bench child_output_bench callback_bench start_options_bench resource_bench grant_bench reload_bench; do
    echo "=== $bench"
    ../wine-run.sh "./$bench.exe"
done
