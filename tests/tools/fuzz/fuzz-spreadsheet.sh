#!/usr/bin/env bash
# Builds the spreadsheet fuzz target with clang and runs it over a copy of the seed corpus.
#   tests/executor/fuzz/fuzz-spreadsheet.sh [seconds]      (default 60)
# Needs clang 16 or later: libstdc++ 12 offers std::expected only at a concepts level that
# clang 16 implements but does not announce, hence the __cpp_concepts define.
set -euo pipefail
cd "$(dirname "$0")/../../.."
cxx=$(command -v clang++-16 || command -v clang++)
cc=$(command -v clang-16 || command -v clang)
dir=build/fuzz-spreadsheet
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DBRISKO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link,address,undefined" \
    >/dev/null
fi
cmake --build "$dir" --target spreadsheet_fuzz
work=$(mktemp -d)
cp tests/executor/fuzz/corpus/* "$work"/
"$dir"/tests/executor/spreadsheet_fuzz -max_total_time="${1:-60}" -rss_limit_mb=2560 -timeout=20 "$work"
