#!/usr/bin/env bash
# In a tree configured without the test control (as scripts/run's is), the check that a release
# build leaves the control out is skipped with its reason, like the end-to-end tests there, not
# failed. The tree is a stand-in: the check reads only what its build file says the program is
# made of.
set -euo pipefail
check=${1:?release_has_no_control_test.sh} own=${2:?this build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/build.ninja" <<'NINJA'
rule compile
  command = touch $out
build brisko-desktop: compile src/main.cpp src/shell/run.cpp
NINJA
rc=0
out=$("$check" /nonexistent "$work" 2>&1) || rc=$?
[ "$rc" = 77 ] || { echo "FAILED: ended with $rc, not the skip code 77: $out"; exit 1; }
[ "$out" = "SKIPPED: the check needs this tree built with -DBRISKO_TEST_CONTROL=ON" ] ||
  { echo "FAILED: the skip's reason reads: $out"; exit 1; }
# ctest counts that code as a skip. It is asked about a copy of the file that names the check:
# on the tree itself it would write the tree's Testing folder, where the run of these very tests
# keeps what each test printed. (The file that names it lists no folders of its own to copy.)
mapfile -t testfiles < <(grep -rl --include=CTestTestfile.cmake \
  '^add_test(\[=\[release_has_no_test_control\]=\]' "$own")
[ ${#testfiles[@]} = 1 ] ||
  { echo "FAILED: $own names release_has_no_test_control in ${#testfiles[@]} test files"; exit 1; }
mkdir "$work/tree"
cp "${testfiles[0]}" "$work/tree/"
ctest --test-dir "$work/tree" -R '^release_has_no_test_control$' --show-only=json-v1 |
  python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
props = {p["name"]: p["value"] for p in tests[0]["properties"]} if tests else {}
sys.exit(0 if props.get("SKIP_RETURN_CODE") == 77 else 1)' ||
  { echo "FAILED: ctest does not take 77 from the check as a skip"; exit 1; }
echo ok
