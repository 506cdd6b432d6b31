#!/usr/bin/env bash
# Starts the real app with --background under a virtual display and a session bus with a tray
# host: the tray item registers with it, no window opens, and a second launch hands over to the running instance and exits 0.
# The tray icon folder of an earlier run that was killed goes at start; the run's own folder
# goes when it is told to stop (SIGTERM: a clean end with status 0). A brisko: link reaches the
# running instance.
set -euo pipefail
# shellcheck source=app_launch_env.sh
source "$(dirname "$0")/app_launch_env.sh"
log=$work/first.log

# A folder left by a run whose process is gone, and one that is not ours to touch.
dead=$(sh -c 'echo $$')
mkdir "$XDG_RUNTIME_DIR/brisko-$dead" "$XDG_RUNTIME_DIR/brisko-notes"
touch "$XDG_RUNTIME_DIR/brisko-$dead/brisko-tray-0.png"

"$app" --background > "$work/first.log" 2>&1 &
pid=$!
wait_for "tray ready" 30
# The tray item is on the desktop's tray: it registered with the tray host.
registered() { [ "$items" != "(<@as []>,)" ] && [ "$items" != none ]; }
for _ in $(seq 1 100); do
  items=$(gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null) || items=none
  registered && break
  sleep 0.1
done
registered || { echo "the tray item did not register"; cat "$log"; exit 1; }
if grep -q "no system tray host is running" "$log"; then
  echo "the app missed the tray host"; cat "$log"; exit 1
fi
if grep -q "opened a window" "$work/first.log"; then
  echo "a window opened although the app started in the background"; cat "$work/first.log"; exit 1
fi
test -f "$XDG_DATA_HOME/com.brisko.desktop/prefs.json" || { echo "set-up wrote no prefs.json"; exit 1; }

# --help, -h and --version answer on standard output and exit 0 without reaching the running
# instance, wherever they stand on the command line.
for args in "--help" "-h" "--background --version" "--version --help"; do
  # shellcheck disable=SC2086
  out=$(timeout 20 "$app" $args 2> "$work/info.err") || { echo "$args ended with $?"; exit 1; }
  case "$args" in
    --help | -h) want="Usage: brisko-desktop" ;;
    *) want="Brisko 0.1.0" ;;
  esac
  [[ "$out" == "$want"* ]] || { echo "$args printed: $out"; exit 1; }
done
# An unknown option is named with the usage on standard error, and the launch exits 2.
for args in "--no-such-option=1" "--background -x stray-word"; do
  status=0
  # shellcheck disable=SC2086
  out=$(timeout 20 "$app" $args 2> "$work/misuse.err") || status=$?
  [ "$status" = 2 ] || { echo "$args ended with $status"; exit 1; }
  [ -z "$out" ] || { echo "$args printed on standard output: $out"; exit 1; }
  grep -q "unknown option" "$work/misuse.err" && grep -q "Usage: brisko-desktop" "$work/misuse.err" ||
    { echo "$args printed on standard error:"; cat "$work/misuse.err"; exit 1; }
done
if grep -q "the app was launched again" "$log"; then
  echo "--help, --version or an unknown option reached the running instance"; cat "$log"; exit 1
fi

# A second launch reaches the running instance, which opens its main window; the launch exits 0,
# whatever else that is no option is on its command line.
timeout 20 "$app" --background stray-word > "$work/second.log" 2>&1
wait_for "the app was launched again" 10
wait_for 'opened a window label="settings"' 10
if grep -q "tray ready" "$work/second.log"; then
  echo "the second launch built a tray of its own"; cat "$work/second.log"; exit 1
fi

# A brisko: link given to a second launch reaches the running instance through `open`.
timeout 20 "$app" "brisko://auth/callback?code=c1&state=s1" > "$work/third.log" 2>&1
wait_for 'a link reached the app links="1"' 10
if grep -q "c1" "$work/first.log"; then
  echo "the link's code was logged"; cat "$work/first.log"; exit 1
fi

test ! -e "$XDG_RUNTIME_DIR/brisko-$dead" || { echo "the stale tray folder was kept"; exit 1; }
test -d "$XDG_RUNTIME_DIR/brisko-notes" || { echo "a folder not named brisko-<pid> went"; exit 1; }
test -f "$XDG_RUNTIME_DIR/brisko-$pid/brisko-tray-0.png" || { echo "no tray icon files"; exit 1; }
kill -TERM $pid
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "stopped with status $status, not 0"; cat "$work/first.log"; exit 1; }
grep -q "asked to stop (SIGTERM); quitting" "$work/first.log" || { echo "no stop line"; exit 1; }
test ! -e "$XDG_RUNTIME_DIR/brisko-$pid" || { echo "the tray folder was left at exit"; exit 1; }
echo "ok"
