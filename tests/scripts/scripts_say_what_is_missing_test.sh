#!/usr/bin/env bash
# The developer's scripts answer a wrong or short command line themselves, before they do
# anything: scripts/run --help prints the script's own usage and installs, builds and starts
# nothing; scripts/dev without a needed argument says which one, and sends nothing.
set -euo pipefail
src=${1:?source folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Every program the scripts would install, build or start with leaves a mark here.
mkdir "$work/bin"
for tool in sudo apt-get dpkg dpkg-query cmake ninja curl jq npm; do
  printf '#!/bin/sh\necho %s >> "%s/called"\nexit 1\n' "$tool" "$work" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"

for help in --help -h; do
  rc=0
  "$src/scripts/run" --live-notes "$help" > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" = 0 ] || fail "scripts/run $help ended with $rc"
  grep -q '^usage: scripts/run ' "$work/out" || fail "scripts/run $help: no usage: $(cat "$work/out")"
  grep -q -- '--live-notes' "$work/out" || fail "scripts/run $help doesn't name --live-notes"
  [ ! -s "$work/err" ] || fail "scripts/run $help wrote errors: $(cat "$work/err")"
  [ ! -e "$work/called" ] || fail "scripts/run $help ran $(tr '\n' ' ' < "$work/called")"
done
rc=0
"$src/scripts/run" --bogus > "$work/out" 2> "$work/err" || rc=$?
[ "$rc" = 2 ] || fail "an unknown option ended with $rc"
grep -q "unknown option '--bogus'" "$work/err" || fail "no word on the unknown option"
[ ! -e "$work/called" ] || fail "scripts/run --bogus ran $(tr '\n' ' ' < "$work/called")"

# Each command without the argument it needs, and the word it must say.
cases=(
  "read|the path is missing. Usage: scripts/dev read PATH"
  "list|the path is missing. Usage: scripts/dev list PATH"
  "shell|the command is missing"
  "request|the tool's name is missing"
  "agent|the agent's id is missing"
  "agent ada|the access (ask, always or never) is missing"
  "send|the message is missing"
  "chatgpt|the answer (auto, fail or silent) is missing"
  "outage|the kind of outage"
  "outage fail|how many seconds is missing"
  "call|start or stop is missing"
)
for c in "${cases[@]}"; do
  args=${c%%|*} want=${c#*|}
  rc=0
  # shellcheck disable=SC2086
  BRISKO_DEV_URL=http://127.0.0.1:9 "$src/scripts/dev" $args > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" = 2 ] || fail "scripts/dev $args ended with $rc: $(cat "$work/err")"
  grep -qF "scripts/dev ${args%% *}: $want" "$work/err" || fail "scripts/dev $args said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "scripts/dev $args printed: $(cat "$work/out")"
  [ ! -e "$work/called" ] || fail "scripts/dev $args ran $(tr '\n' ' ' < "$work/called")"
done
echo ok
