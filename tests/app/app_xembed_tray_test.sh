#!/usr/bin/env bash
# The tray icon on an XEmbed tray (tint2) with no StatusNotifier host, as on many lightweight
# desktops: the icon window embedded in the tray must show the mark (light with a dark outline)
# standing out from a dark panel and from a light one. Its pixels are read back from the X server.
# The app starts beside the dark panel; the light panel then replaces it, as when a person
# restarts their panel, and the icon moves to it. Pictures of both panels go to
# $BRISKO_SCREENSHOT_DIR (tray-xembed-dark.png, tray-xembed-light.png).
set -euo pipefail
for program in tint2 xwininfo import convert; do
  command -v "$program" >/dev/null 2>&1 ||
    { echo "$program is not installed (scripts/install-deps installs it)"; exit 1; }
done
# No tray host on the bus: the indicator falls back to the XEmbed tray.
export BRISKO_TRAY_HOST=""
# shellcheck source=app_launch_env.sh
source "$(dirname "$0")/app_launch_env.sh"
log=$work/app.log
shots=${BRISKO_SCREENSHOT_DIR:-$work/screenshots}
mkdir -p "$shots"
panel=""
trap 'kill $pid $panel 2>/dev/null || true; wait $pid $panel 2>/dev/null || true; remove_work' EXIT

# A panel that holds only the tray, in the given colour, at the bottom right of the screen.
start_panel() {  # name, colour
  cat > "$work/tint2-$1.rc" <<RC
rounded = 0
border_width = 0
background_color = $2 100
border_color = $2 100
panel_items = S
panel_size = 160 32
panel_margin = 0 0
panel_padding = 8 0 8
panel_background_id = 1
panel_position = bottom right horizontal
disable_transparency = 1
systray_padding = 4 4 6
systray_background_id = 0
systray_icon_size = 24
systray_icon_asb = 100 0 0
RC
  tint2 -c "$work/tint2-$1.rc" > "$work/tint2-$1.log" 2>&1 &
  panel=$!
  for _ in $(seq 1 300); do
    grep -q "systray started" "$work/tint2-$1.log" && return 0
    kill -0 $panel 2>/dev/null || break
    sleep 0.1
  done
  echo "tint2 did not start its tray"; cat "$work/tint2-$1.log"; exit 1
}

stop_panel() {
  kill $panel 2>/dev/null || true
  wait $panel 2>/dev/null || true
  panel=""
}

# The fraction of the picture's pixels whose grey differs from the panel's by more than 30 %:
# the mark as far as it stands out from the panel.
standing_out() {  # picture, panel's grey (0-1)
  convert "$1" -colorspace gray -fx "abs(u - $2) > 0.3 ? 1 : 0" -format "%[fx:mean]" info:
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# Waits (bounded) until the icon window sits in the tray and the mark stands out from the panel
# on at least 5 % of its pixels; then photographs the panel.
check_icon() {  # name, panel's grey
  local icon="" mark=0
  for _ in $(seq 1 200); do
    icon=$(xwininfo -root -tree | awk '/"Brisko/ && / 2[0-9]x2[0-9]\+/ && !n++ { print $1 }')
    if [ -n "$icon" ] && import -window "$icon" "$work/icon-$1.png" 2>/dev/null; then
      mark=$(standing_out "$work/icon-$1.png" "$2")
      at_least "$mark" 0.05 && break
    fi
    kill -0 $pid 2>/dev/null || { echo "the app ended early"; cat "$log"; exit 1; }
    sleep 0.1
  done
  if [ -z "$icon" ]; then
    echo "no Brisko icon window in the $1 panel's tray"; cat "$log" "$work/tint2-$1.log"; exit 1
  fi
  local bar
  bar=$(xwininfo -root -tree | awk '/"tint2"/ && / 160x32\+/ && !n++ { print $1 }')
  [ -n "$bar" ] || { echo "no window of the $1 panel"; xwininfo -root -tree; exit 1; }
  import -window "$bar" "$shots/tray-xembed-$1.png"
  cp "$work/icon-$1.png" "$shots/tray-xembed-$1-icon.png"
  if ! at_least "$mark" 0.05; then
    echo "the icon on the $1 panel doesn't show the mark: $mark of its pixels stand out"
    convert "$work/icon-$1.png" -colorspace gray -format "its greys run from %[fx:minima] to %[fx:maxima] (0 black, 1 white)\n" info:
    exit 1
  fi
}

start_panel dark "#1e1e1e"
"$app" --background > "$log" 2>&1 &
pid=$!
wait_for "tray ready" 30
if grep -q "no system tray host is running" "$log"; then
  echo "the app missed the XEmbed tray"; cat "$log"; exit 1
fi
check_icon dark 0.118

stop_panel
start_panel light "#f2f2f2"
check_icon light 0.949

kill -TERM $pid
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "stopped with status $status, not 0"; cat "$log"; exit 1; }
echo "ok"
