# Sourced by the tests that start the real app: a session bus, a virtual display, a scratch home
# and runtime folder gone at exit, and the app pointed at services that are not there.
# Before waiting, the test sets `pid` (the app) and `log` (the file its output goes to).
# A session bus of the test's own, with a tray host on it (BRISKO_TRAY_HOST, the test tray host)
# as on a desktop with a tray, or none when that is empty.
if [ -z "${BRISKO_OWN_BUS:-}" ]; then
  export BRISKO_OWN_BUS=1
  exec dbus-run-session -- ${BRISKO_TRAY_HOST:+"$BRISKO_TRAY_HOST"} "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then exec "$(dirname "$0")/../../scripts/with-xvfb" "$0" "$@"; fi

app=${BRISKO_APP:?}
work=$(mktemp -d)
# The app's web processes end a moment after it and may still write into its folders: the
# scratch folder goes once no process started with it in its environment is left (the test's own
# shell was started before it was made), within ten seconds.
remove_work() {
  for _ in $(seq 1 100); do
    grep -qsF "$work" /proc/[0-9]*/environ || break
    sleep 0.1
  done
  rm -rf "$work"
}
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; remove_work' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/run BRISKO_DESKTOP_TOKEN_STORE=file NO_COLOR=1
export BRISKO_LOG=brisko_desktop_lib=debug
export BRISKO_API_URL=http://127.0.0.1:9 BRISKO_OIDC_ISSUER=http://127.0.0.1:9/realms/brisko
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

wait_for() {  # pattern, seconds
  for _ in $(seq 1 $(($2 * 10))); do
    grep -q "$1" "$log" && return 0
    kill -0 $pid 2>/dev/null || { echo "the app ended early"; cat "$log"; exit 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $1"; cat "$log"; exit 1
}
