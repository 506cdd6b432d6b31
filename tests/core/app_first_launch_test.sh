#!/usr/bin/env bash
# The first launch with no sign-in and no tray host: the app still runs, warns about the tray, and
# opens the settings window, from which the person signs in. Ctrl+C (SIGINT) ends it cleanly.
set -euo pipefail
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then exec dbus-run-session -- "$0" "$@"; fi
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a "$0" "$@"; fi

app=${BRISKO_APP:?}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/run BRISKO_DESKTOP_TOKEN_STORE=file NO_COLOR=1
export BRISKO_LOG=brisko_desktop_lib=debug
export BRISKO_API_URL=http://127.0.0.1:9 BRISKO_OIDC_ISSUER=http://127.0.0.1:9/realms/brisko
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"$app" > "$work/app.log" 2>&1 &
pid=$!
wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(($2 * 10))); do
    grep -q "$1" "$work/app.log" && return 0
    kill -0 $pid 2>/dev/null || { echo "the app ended early"; cat "$work/app.log"; exit 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $1"; cat "$work/app.log"; exit 1
}
wait_for "no system tray host is running" 30
wait_for 'opened a window label="settings"' 30
if grep -q 'opened a window label="main"' "$work/app.log"; then
  echo "Agent Home opened without a sign-in"; cat "$work/app.log"; exit 1
fi
kill -INT $pid
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "stopped with status $status, not 0"; cat "$work/app.log"; exit 1; }
grep -q "interrupted (SIGINT); quitting" "$work/app.log" || { echo "no stop line"; exit 1; }
test ! -e "$XDG_RUNTIME_DIR/brisko-$pid" || { echo "the tray folder was left at exit"; exit 1; }
echo "ok"
