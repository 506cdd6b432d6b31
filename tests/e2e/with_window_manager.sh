#!/bin/sh
# Runs a command on the current display under the openbox window manager, the plain X desktop of
# many lightweight sessions; openbox ends with the command. With --compositor first, a compositing
# manager (xcompmgr) runs beside it too, as on desktops that draw transparent windows; the command
# waits for it to own the screen's compositing selection if it cares.
set -u
compositor=0
if [ "${1:-}" = "--compositor" ]; then
  compositor=1
  shift
fi
for program in openbox $([ "$compositor" = 1 ] && echo xcompmgr); do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "$program is not installed (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
log=$(mktemp)
openbox --sm-disable >"$log" 2>&1 &
wm=$!
# The window manager is up once it names itself on the root window. A loaded machine can take
# many seconds to start it; one that ended says why.
deadline=$(($(date +%s) + 60))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "openbox ended before it took the screen:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "openbox didn't take the screen within 60 s:" >&2
    cat "$log" >&2
    kill "$wm" 2>/dev/null
    rm -f "$log"
    exit 1
  fi
  sleep 0.05
done
rm -f "$log"
cm=""
if [ "$compositor" = 1 ]; then
  xcompmgr >/dev/null 2>&1 &
  cm=$!
fi
"$@"
status=$?
[ -n "$cm" ] && kill "$cm" 2>/dev/null && wait "$cm" 2>/dev/null
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
