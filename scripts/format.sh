#!/bin/bash
# Formats the C and C++ sources of the tree with .clang-format: scripts/format.sh
# With --check, changes nothing and fails, listing the files, when any source is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
    if ! "$format" --dry-run --Werror "${files[@]}" 2>/tmp/kdwb-format.$$; then
        grep -o '^[^:]*:[0-9]*:[0-9]*' /tmp/kdwb-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
        rm -f /tmp/kdwb-format.$$
        echo "run scripts/format.sh to format them" >&2
        exit 1
    fi
    rm -f /tmp/kdwb-format.$$
    echo "format: ${#files[@]} files as .clang-format says"
else
    "$format" -i "${files[@]}"
fi
