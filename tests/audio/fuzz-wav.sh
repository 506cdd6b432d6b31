#!/usr/bin/env bash
# Fuzzes the WAV decoder with clang's libFuzzer, starting from the seed corpus.
# Usage: tests/audio/fuzz-wav.sh [seconds, default 60]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/meeting-audio/src" \
  "$here/fuzz_wav.cpp" "$root/meeting-audio/src/source/wav_decode.cpp" -o "$work/fuzz_wav"
mkdir -p "$work/corpus"
cp "$here"/corpus/wav/* "$work/corpus/"
"$work/fuzz_wav" -max_total_time="${1:-60}" "$work/corpus"
