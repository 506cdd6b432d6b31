#!/usr/bin/env bash
# The first launch with no sign-in and no tray host: the app still runs, warns about the tray, and
# opens the settings window, from which the person signs in. Ctrl+C (SIGINT) ends it cleanly.
set -euo pipefail
# shellcheck source=app_launch_env.sh
source "$(dirname "$0")/app_launch_env.sh"
log=$work/app.log

"$app" > "$work/app.log" 2>&1 &
pid=$!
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
