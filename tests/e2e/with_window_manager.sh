#!/bin/sh
# Runs a command on the current display under the openbox window manager and no compositor, the
# plain X desktop of many lightweight sessions; openbox ends with the command.
set -u
if ! command -v openbox >/dev/null 2>&1; then
  echo "openbox is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The window manager is up once it names itself on the root window.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "openbox didn't start" >&2
    kill "$wm" 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
