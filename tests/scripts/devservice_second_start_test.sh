#!/usr/bin/env bash
# scripts/run started while an earlier one runs: the second start of the development service
# finds the port taken, stops with a message that names the likely cause, and leaves the running
# service's log as it was, which that service goes on writing (no zero bytes at its start).
set -euo pipefail
src=${1:?source folder} service=${2:?the brisko-devservice binary}
work=$(mktemp -d)
first=""
trap '[ -z "$first" ] || kill $first 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; cat -v "$work"/*.log "$work/second.err" >&2 || true; exit 1; }
. "$src/scripts/lib/devservice.sh"

log=$work/devservice.log
start_devservice "$service" 0 "$log" --data-dir "$work/data" || fail "the first start failed"
first=$devservice_pid
url=$(sed -n 's/^brisko-devservice listening on \([^ ]*\).*/\1/p' "$log")
port=${url##*:}
[ -n "$port" ] || fail "the service did not say where it listens"
before=$(cat "$log")

rc=0
start_devservice "$service" "$port" "$log" --data-dir "$work/data2" 2> "$work/second.err" || rc=$?
[ "$rc" = 1 ] || fail "the second start ended with $rc"
grep -q "could not listen on 127.0.0.1:$port" "$work/second.err" || fail "no word of the port"
grep -q "earlier scripts/run" "$work/second.err" || fail "the message does not name the likely cause"
kill -0 "$first" 2>/dev/null || fail "the running service was stopped"
[ "$(cat "$log")" = "$before" ] || fail "the running service's log changed"
[ -z "$(find "$work" -maxdepth 1 -name 'devservice.log.*')" ] || fail "a file of the second start is left"

# The running service still writes its requests where they were, after what it wrote before.
curl -sS -o /dev/null "$url/realms/brisko/.well-known/openid-configuration" || true
for _ in $(seq 100); do
  [ "$(wc -c < "$log")" -gt "${#before}" ] && break
  sleep 0.1
done
[ "$(wc -c < "$log")" -gt "${#before}" ] || fail "the running service wrote nothing more"
[ "$(tr -d '\000' < "$log" | wc -c)" = "$(wc -c < "$log")" ] || fail "zero bytes in the running service's log"
head -n 1 "$log" | grep -q '^brisko-devservice listening on' || fail "the log lost its start"
echo ok
