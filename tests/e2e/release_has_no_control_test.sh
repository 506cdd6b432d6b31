#!/usr/bin/env bash
# The tests' control channel is in test builds only: a tree configured with the defaults (as a
# release or a package is) builds the program without its source or its switch, while the test
# build's own tree has both, which shows the check can see them.
set -euo pipefail
src=${1:?source folder} own=${2:?this build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs_of_program() {  # build folder
  ninja -C "$1" -t inputs brisko-desktop
}
# A tree configured without the test control has nothing to compare with; it skips, as the
# end-to-end tests do there.
grep -q 'src/shell/test_control.cpp' <(inputs_of_program "$own") ||
  { echo "SKIPPED: the check needs this tree built with -DBRISKO_TEST_CONTROL=ON"; exit 77; }

cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DBRISKO_BENCH=OFF > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
if inputs_of_program "$work" | grep 'test_control'; then
  echo "a release build compiles the test control into the program"; exit 1
fi
if grep -q 'BRISKO_TEST_CONTROL' "$work/compile_commands.json"; then
  echo "a release build defines BRISKO_TEST_CONTROL"; exit 1
fi
grep -q '"BRISKO_TEST_CONTROL:BOOL=OFF"\|^BRISKO_TEST_CONTROL:BOOL=OFF$' "$work/CMakeCache.txt" ||
  { echo "the test control is not off by default"; exit 1; }
echo "ok"
