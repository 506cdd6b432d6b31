#!/usr/bin/env bash
# The development service keeps its sign-ins across a restart: a refresh token it handed out
# before is still good after, so restarting scripts/run does not sign the app out.
set -euo pipefail
service=${1:?the brisko-devservice binary}
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill $pid 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; cat "$work"/*.log >&2 || true; exit 1; }

start() {  # log name, extra arguments...
  local log=$work/$1.log; shift
  "$service" --port 0 --data-dir "$work/data" "$@" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q '^brisko-devservice listening on' "$log" && break
    kill -0 $pid 2>/dev/null || fail "the service ended"
    sleep 0.1
  done
  url=$(sed -n 's/^brisko-devservice listening on \([^ ]*\).*/\1/p' "$log")
  [ -n "$url" ] || fail "the service did not say where it listens"
}
stop() { kill -TERM $pid; wait $pid || true; pid=""; }
refresh() {  # token -> the new refresh token, or nothing when refused
  curl -sS -X POST -d "grant_type=refresh_token&refresh_token=$1&client_id=brisko-desktop" \
    "$url/realms/brisko/protocol/openid-connect/token" | python3 -c \
    'import json, sys; print(json.load(sys.stdin).get("refresh_token", ""))'
}

start first --accept-refresh-token seed
token=$(refresh seed)
[ -n "$token" ] || fail "the first refresh was refused"
stop
[ "$(stat -c %a "$work/data/sign-ins")" = 600 ] || fail "the sign-ins file is not private"
start second
again=$(refresh "$token")
[ -n "$again" ] || fail "after a restart the service refused the refresh token it handed out"
[ -z "$(refresh not-a-token)" ] || fail "an unknown refresh token was taken"
stop
echo ok
