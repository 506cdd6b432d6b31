#!/usr/bin/env bash
# Builds the sign-in parsers' fuzz target with clang and runs it over a copy of the seed corpus.
#   tests/auth/fuzz/fuzz-oidc.sh [seconds]      (default 60)
# Compiles only the parsers (no std::expected), so any clang with libFuzzer will do.
set -euo pipefail
cd "$(dirname "$0")/../../.."
cxx=$(command -v clang++-16 || command -v clang++)
out=build/fuzz-oidc
mkdir -p "$out"
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
  tests/auth/fuzz/oidc_fuzz.cpp tests/auth/fuzz/oidc_entry.cpp \
  src/auth/oidc.cpp src/core/json_util.cpp src/net/form.cpp \
  -lboost_url -lcrypto -o "$out/oidc_fuzz"
work=$(mktemp -d)
cp tests/auth/fuzz/corpus/* "$work"/
"$out/oidc_fuzz" -max_total_time="${1:-60}" -max_len=9000 -timeout=20 "$work"
