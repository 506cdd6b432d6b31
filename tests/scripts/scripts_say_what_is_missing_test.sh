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

# An argument the app doesn't take, which it would leave out unsaid.
rc=0
"$src/scripts/run" live-notes > "$work/out" 2> "$work/err" || rc=$?
[ "$rc" = 2 ] || fail "scripts/run live-notes ended with $rc"
grep -q "unknown argument 'live-notes'" "$work/err" || fail "no word on live-notes: $(cat "$work/err")"
grep -q "Did you mean --live-notes?" "$work/err" || fail "no hint at --live-notes: $(cat "$work/err")"
[ ! -e "$work/called" ] || fail "scripts/run live-notes ran $(tr '\n' ' ' < "$work/called")"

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
# Each command with an argument it doesn't take, and the word it must say. jq is the real one
# here (the checks of JSON use it); nothing reaches the service.
mkdir "$work/bin2"
cp "$work/bin/curl" "$work/bin2/curl"
cases=(
  "outage fail abc|scripts/dev outage: the seconds are a whole number from 1 to 3600, not 'abc'"
  "outage fail 0|scripts/dev outage: the seconds are a whole number from 1 to 3600, not '0'"
  "outage stall 5 v1|scripts/dev outage: the prefix is a path that starts with /, not 'v1'"
  "outage drop 5 /v1/ 200|scripts/dev outage: the status is an error status from 400 to 599, not '200'"
  "outage fail 5 /v1/ 503 x|scripts/dev outage: too many arguments ('x' is not taken"
  "outage sometimes 5|scripts/dev outage: the kind of outage is fail, stall, drop or off, not 'sometimes'"
  "settings offers=maybe|scripts/dev settings: offers is on or off, not 'maybe'"
  "settings provider=|scripts/dev settings: 'provider=' gives no value"
  "settings colour=blue|scripts/dev settings: 'colour=blue' is not one of provider=NAME"
  "live|scripts/dev live: what to do (on, off, close, drop, refuse, ok or error) is missing"
  "live sideways|scripts/dev live: 'sideways' is not one of on, off, close, drop, refuse, ok and error"
  "live error abc|scripts/dev live: the error code is a whole number from 0 to 65535, not 'abc'"
  "live error 70000|scripts/dev live: the error code is a whole number from 0 to 65535, not '70000'"
  "live on now|scripts/dev live: too many arguments ('now' is not taken"
  "shell ls -la|scripts/dev shell: too many arguments ('-la' is not taken"
  "read a b|scripts/dev read: too many arguments ('b' is not taken"
  "request t {bad|scripts/dev request: the arguments '{bad' are not JSON"
  "request t {} --agent|scripts/dev request: --agent needs a value"
  "request t {} --colour red|scripts/dev request: unknown option '--colour'"
  "request t --access sometimes|scripts/dev request: the access is ask, always or never, not 'sometimes'"
  "agent ada sometimes|scripts/dev agent: the access is ask, always or never, not 'sometimes'"
  "send notjson|scripts/dev send: the message 'notjson' is not JSON"
  "chatgpt maybe|scripts/dev chatgpt: the answer is auto, fail or silent, not 'maybe'"
  "chatgpt auto x|scripts/dev chatgpt: too many arguments ('x' is not taken"
  "call begin|scripts/dev call: 'begin' is not start or stop"
  "call start zo/om|scripts/dev call: an app name is letters, digits, . _ -"
  "sent everything|scripts/dev sent: 'everything' is not one of results, activity and meetings"
  "status now|scripts/dev status: too many arguments ('now' is not taken"
  "revoke now|scripts/dev revoke: too many arguments ('now' is not taken"
  "cancel a b|scripts/dev cancel: too many arguments ('b' is not taken"
  "frobnicate|scripts/dev: unknown command 'frobnicate'"
)
for c in "${cases[@]}"; do
  args=${c%%|*} want=${c#*|}
  rc=0
  # shellcheck disable=SC2086
  PATH="$work/bin2:${PATH#"$work/bin:"}" BRISKO_DEV_URL=http://127.0.0.1:9 \
    "$src/scripts/dev" $args > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" = 2 ] || fail "scripts/dev $args ended with $rc: $(cat "$work/err")"
  grep -qF "$want" "$work/err" || fail "scripts/dev $args said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "scripts/dev $args printed: $(cat "$work/out")"
  [ ! -e "$work/called" ] || fail "scripts/dev $args ran $(tr '\n' ' ' < "$work/called")"
done

# With no service listening, a command says how to start one rather than the network's words.
for args in status sent revoke "outage off"; do
  rc=0
  # shellcheck disable=SC2086
  PATH=${PATH#"$work/bin:"} BRISKO_DEV_URL=http://127.0.0.1:9 \
    "$src/scripts/dev" $args > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" = 1 ] || fail "scripts/dev $args without a service ended with $rc: $(cat "$work/err")"
  grep -qF "no development service answers at http://127.0.0.1:9. Start the app with ./scripts/run" \
    "$work/err" || fail "scripts/dev $args without a service said: $(cat "$work/err")"
  ! grep -q "curl" "$work/err" || fail "scripts/dev $args without a service: $(cat "$work/err")"
done
echo ok
