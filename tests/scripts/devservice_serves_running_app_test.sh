#!/usr/bin/env bash
# The app of an earlier scripts/run runs on after its development service ended (killed): a second
# scripts/run finds that app, which an app started now would only hand over to, starts a service
# in the ended one's place, says so, and keeps it for as long as that app runs; once the app quits
# the service stops too. The real app, on a session bus and display of the test's own.
set -euo pipefail
src=${1:?source folder} service=${2:?the brisko-devservice binary}
export BRISKO_TRAY_HOST=""
# shellcheck source=../app/app_launch_env.sh
source "$src/tests/app/app_launch_env.sh" "$@"
# shellcheck source=../../scripts/lib/devservice.sh
source "$src/scripts/lib/devservice.sh"
log=$work/app.log
first="" second="" pid=""
fail() {
  echo "FAILED: $*" >&2
  cat "$work/second.err" "$log" >&2 2>/dev/null || true
  exit 1
}
stop_all() {
  [ -z "$first" ] || kill -KILL "$first" 2>/dev/null || true
  [ -z "$second" ] || kill "$second" 2>/dev/null || true
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  remove_work
}
trap stop_all EXIT

# Before any app runs there is none to find (and asking isn't a failure under set -e, as in
# scripts/run).
running=$(running_app)
[ -z "$running" ] || fail "an app was found before any started: $running"
[ -z "$(app_service 999999999)" ] || fail "a process that doesn't exist has a service"

# The first run: a service, and the app against it.
start_devservice "$service" 0 "$work/first.log" --data-dir "$work/dev" || fail "the first start failed"
first=$devservice_pid
url=$(sed -n 's/^brisko-devservice listening on \([^ ]*\).*/\1/p' "$work/first.log")
port=${url##*:}
BRISKO_API_URL=$url BRISKO_OIDC_ISSUER=$url/realms/brisko "$app" --background > "$log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  [ "$(running_app)" = "$pid" ] && break
  kill -0 $pid 2>/dev/null || fail "the app ended"
  sleep 0.1
done
[ "$(running_app)" = "$pid" ] || fail "the app does not own its name on the session bus"
[ "$(app_service "$pid")" = "$url" ] || fail "the app's service reads '$(app_service "$pid")'"

# The service dies; nothing listens for the app.
kill -KILL "$first"
wait "$first" 2>/dev/null || true
first=""
rc=0
curl -sS -o /dev/null "$url/realms/brisko/.well-known/openid-configuration" 2>/dev/null || rc=$?
[ "$rc" = 7 ] || fail "something still listens on $port after the service was killed ($rc)"

# The second run, as scripts/run goes about it.
running=$(running_app)
[ "$running" = "$pid" ] || fail "the second run does not find the running app"
serve_running_app "$running" "$service" "$port" "$work/second.log" --data-dir "$work/dev" \
  2> "$work/second.err" &
second=$!
for _ in $(seq 100); do
  grep -q "this one serves it now" "$work/second.err" && break
  kill -0 $second 2>/dev/null || fail "the second run ended while the app runs"
  sleep 0.1
done
grep -q "^development service on http://127.0.0.1:$port (requests in $work/second.log)" \
  "$work/second.err" || fail "the second run doesn't say where its service is"
grep -q "Brisko already runs (pid $pid), and its development service had ended" \
  "$work/second.err" || fail "the second run doesn't say whom it serves"
curl -sS --fail -o /dev/null "$url/realms/brisko/.well-known/openid-configuration" ||
  fail "no service answers the running app"
kill -0 $second 2>/dev/null || fail "the second run ended while the app runs"

# The app quits: the second run ends, and its service with it.
kill -TERM $pid
wait $pid 2>/dev/null || true
for _ in $(seq 100); do
  kill -0 $second 2>/dev/null || break
  sleep 0.1
done
if kill -0 $second 2>/dev/null; then fail "the second run goes on after the app quit"; fi
status=0
wait $second || status=$?
second=""
[ "$status" = 0 ] || fail "the second run ended with $status"
rc=0
curl -sS -o /dev/null "$url/realms/brisko/.well-known/openid-configuration" 2>/dev/null || rc=$?
[ "$rc" = 7 ] || fail "the service still answers after the app quit ($rc)"
echo ok
