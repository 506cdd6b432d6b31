#!/usr/bin/env bash
# The development service's log is for a person to read: a line on each request with its method,
# path, outcome and sizes, and no body, header or credential (an audio upload's bytes, the bearer
# token, a refresh token, an authorisation code in a query).
set -euo pipefail
src=${1:?source folder} service=${2:?the brisko-devservice binary}
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill $pid 2>/dev/null; rm -rf "$work"' EXIT
log=$work/devservice.log
fail() { echo "FAILED: $*" >&2; head -c 4000 "$log" >&2 || true; exit 1; }
# shellcheck source=../../scripts/lib/devservice.sh
. "$src/scripts/lib/devservice.sh"

start_devservice "$service" 0 "$log" --data-dir "$work/data" \
  --accept-refresh-token refresh-SECRET-1 || fail "the service did not start"
pid=$devservice_pid
url=$(sed -n 's/^brisko-devservice listening on \([^ ]*\).*/\1/p' "$log")
[ -n "$url" ] || fail "the service did not say where it listens"

# About 250 KB of "audio" that says what it is in every line.
printf 'AUDIO-BODY-MARK-0123456789-abcdefghijklmn\n%.0s' $(seq 6000) > "$work/audio"
curl -sS -o /dev/null -X POST -H "Authorization: Bearer bearer-SECRET-2" \
  -H 'Content-Type: audio/wav' --data-binary @"$work/audio" "$url/v1/meetings/m-42/chunks?seq=3"
curl -sS -o "$work/tokens" -X POST \
  -d "grant_type=refresh_token&refresh_token=refresh-SECRET-1&client_id=brisko-desktop" \
  "$url/realms/brisko/protocol/openid-connect/token"
issued=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["access_token"])' "$work/tokens")
curl -sS -o /dev/null -H "Authorization: Bearer $issued" "$url/v1/me"
curl -sS -o /dev/null "$url/callback?state=s-1&code=code-SECRET-3&access_token=query-SECRET-4"
# The service writes each line once it has answered; the last request's line ends the wait.
for _ in $(seq 100); do
  grep -q 'GET /callback' "$log" && break
  sleep 0.1
done

for secret in AUDIO-BODY-MARK refresh-SECRET-1 bearer-SECRET-2 code-SECRET-3 query-SECRET-4 \
  "$issued" Authorization grant_type; do
  ! grep -qF -- "$secret" "$log" || fail "the log holds '$secret'"
done
[ "$(wc -c < "$log")" -lt 2000 ] || fail "the log is $(wc -c < "$log") bytes after four requests"
# What a person needs: the time, method, path with its ids, the status and the sizes.
t='[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]'
grep -qE "^$t POST /v1/meetings/m-42/chunks\?seq=3 \(2[0-9]{2} KB in\) -> [0-9]{3} \([0-9]+ B out\)$" \
  "$log" || fail "no line on the upload"
grep -qE "^$t POST /realms/brisko/protocol/openid-connect/token \([0-9]+ B in\) -> 200 \([0-9]+ B out\)$" \
  "$log" || fail "no line on the token request"
grep -qE "^$t GET /v1/me \(0 B in\) -> 200 " "$log" || fail "no line on /v1/me"
grep -qF "GET /callback?state=s-1&code=(hidden)&access_token=(hidden) (0 B in) -> 404" "$log" ||
  fail "the query's credentials are not hidden, or the rest of it is gone"
echo ok
