# Starting the local development service for scripts/run (sourced).

# start_devservice BINARY PORT LOG [SERVICE ARGUMENTS...]: starts the service on 127.0.0.1:PORT in
# the background and waits until it says it listens; then its pid is in $devservice_pid and its
# output goes to LOG. When it can't listen it is stopped, what went wrong is on standard error
# and the status is 1. Until the service listens its output goes to a file of its own, so a start
# that finds the port taken (most often by the service of an earlier scripts/run that still runs)
# leaves that service's log as it was: truncating a file another process writes would fill its
# start with zero bytes.
start_devservice() {
  local binary=$1 port=$2 log=$3
  shift 3
  local fresh
  fresh=$(mktemp "$log.starting.XXXXXX")
  "$binary" --port "$port" "$@" > "$fresh" 2>&1 &
  devservice_pid=$!
  for _ in $(seq 100); do
    if grep -q '^brisko-devservice listening on' "$fresh" || ! kill -0 "$devservice_pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if grep -q '^brisko-devservice listening on' "$fresh"; then
    mv -f "$fresh" "$log"
    return 0
  fi
  kill "$devservice_pid" 2>/dev/null || true
  wait "$devservice_pid" 2>/dev/null || true
  echo "scripts/run: the development service could not listen on 127.0.0.1:$port." >&2
  # The service's own error without Boost's source location.
  sed -n 's/^brisko-devservice: \([^[]*[^[ ]\).*/  \1/p' "$fresh" >&2
  rm -f "$fresh"
  # Who listens there, as "name pid" (the name cut to 15 characters by the system).
  local holder=""
  if command -v ss >/dev/null; then
    holder=$(ss -ltnpH "sport = :$port" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 \2/p' | head -n 1)
  fi
  case "$holder" in
    brisko-devservi*)
      echo "An earlier scripts/run still runs: its development service (pid ${holder##* }) holds the port." >&2
      echo "Quit that Brisko app (Quit Brisko in its tray menu; its service stops with it), then" >&2
      echo "start scripts/run again. That service's requests are still in $log." >&2
      ;;
    *)
      echo "Most likely an earlier scripts/run still runs (its service holds the port until its app" >&2
      echo "quits): quit that Brisko app first. Else another program uses the port" >&2
      echo "('ss -ltnp sport = :$port' shows which): stop it, or set BRISKO_API_URL (and" >&2
      echo "BRISKO_OIDC_ISSUER, BRISKO_APP_URL) to a service of your own." >&2
      ;;
  esac
  return 1
}

# running_app: the pid of the Brisko app that owns the app's name on this session bus, or nothing.
# An app started now hands its arguments over to that one and ends at once.
running_app() {
  command -v dbus-send >/dev/null || return 0
  # Without a session bus there is no single instance (and asking would start a bus).
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ]; then
    return 0
  fi
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:com.brisko.desktop 2>/dev/null |
    awk '{ print $NF }' || true
}

# app_service PID: the service the app with that pid was started against (its BRISKO_API_URL),
# or nothing when it runs against the Brisko service itself.
app_service() {
  { tr '\0' '\n' < "/proc/$1/environ" | sed -n 's/^BRISKO_API_URL=//p' | tail -n 1; } 2>/dev/null || true
}

# serve_running_app APP BINARY PORT LOG [SERVICE ARGUMENTS...]: the app with the pid APP, started
# by an earlier scripts/run against 127.0.0.1:PORT, runs on after its development service ended
# (killed, crashed), and an app started now would only hand over to it. Starts a service in the
# ended one's place, says so, and serves the app until it quits (or Ctrl-C here), then stops the
# service. Status 1 when the service can't listen.
serve_running_app() {
  local app=$1 log=$4
  shift
  start_devservice "$@" || return 1
  trap 'kill $devservice_pid 2>/dev/null || true' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  cat >&2 <<EOF
development service on http://127.0.0.1:$2 (requests in $log).
Brisko already runs (pid $app), and its development service had ended: this one serves it now,
and the app reconnects on its next try. Leave this running: the service stops when that app
quits, or here with Ctrl-C.
EOF
  while kill -0 "$app" 2>/dev/null; do sleep 1; done
  kill "$devservice_pid" 2>/dev/null || true
  wait "$devservice_pid" 2>/dev/null || true
  trap - EXIT INT TERM
}
