#!/bin/bash
# Builds the libFuzzer targets (preset native-fuzz), runs each once over its seed corpus, then
# fuzzes each for SECONDS (default 60). New inputs collect in build/native-fuzz/corpus/NAME, a
# crash's input in build/native-fuzz/crashes/; a crash fails the run. Keep a crash's input: add
# it to tests/fuzz/corpus/NAME and make it a case of the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh
cmake --preset native-fuzz
cmake --build --preset native-fuzz -j "$(nproc)"
ctest --preset native-fuzz
build=build/native-fuzz
mkdir -p "$build/crashes"
for target in number_text number_format line_splitter json_writer argument_splitter; do
    echo "=== fuzz $target for ${seconds}s"
    mkdir -p "$build/corpus/$target"
    log="$build/fuzz-$target.log"
    if ! "$build/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 -timeout=10 \
            -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz $target: FAILED (input in $build/crashes/)"
        exit 1
    fi
    # The last status line holds the coverage (cov: edges, ft: features) and the corpus.
    grep -E '^#[0-9]+' "$log" | tail -n 1
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log"
done
