#!/usr/bin/env bash
# The virtual X server wrapper the tests run under (scripts/with-xvfb): many started at once, while
# other X servers start and stop on fixed display numbers all the time, each command gets a display
# of its own that opens and stays its own, and keeps what one client set for the next; the
# command's status comes back; a server that can't start, or a cookie that can't be written, says
# why. The arguments are the wrapper's command (`xvfb-run -a` takes the same checks).
set -u
[ $# -gt 0 ] || { echo "usage: $0 WRAPPER [ARG...]" >&2; exit 2; }
runner=("$@")
for tool in Xvfb xauth xdpyinfo xprop; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
work=$(mktemp -d)
loop=""
finish() {
  rm -f "$work/busy"
  [ -n "$loop" ] && wait "$loop" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# 1. The command's status comes back; a server that can't start says so and fails.
"${runner[@]}" sh -c 'exit 7'
status=$?
[ $status -eq 7 ] || fail "the command's status 7 came back as $status"
if "${runner[@]}" -s "-no-such-option" true 2>"$work/bad.log"; then
  fail "a server that could not start still ran the command"
fi
grep -q "no-such-option" "$work/bad.log" || fail "the server's own words are missing: $(cat "$work/bad.log")"
# A full disk, where xauth writes no cookie yet exits with 0: the wrapper says so and runs nothing.
# (A small file system of its own in a mount namespace of its own; where that isn't allowed, the
# case is left out.)
mkdir "$work/full"
status=77
if unshare -m true 2>/dev/null; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m sh -c '
    full=$1
    shift
    mount -t tmpfs -o size=16k tmpfs "$full" 2>/dev/null || exit 77
    dd if=/dev/zero of="$full/fill" bs=4k 2>/dev/null
    TMPDIR=$full "$@" sh -c "echo the-command-ran"' sh "$work/full" "${runner[@]}" \
    >"$work/full.log" 2>&1
  status=$?
fi
case $status in
  77) echo "(a full disk is not tried: no mount namespace here)" ;;
  0) fail "on a full disk the command ran: $(cat "$work/full.log")" ;;
  *)
    grep -q "the-command-ran" "$work/full.log" && fail "on a full disk the command ran"
    grep -q "is the disk full" "$work/full.log" ||
      fail "on a full disk the wrapper didn't say why: $(cat "$work/full.log")"
    ;;
esac

# 1b. Ctrl-C and Ctrl-\ stop the command as they would without the wrapper: the command is started
# in the background, which leaves SIGINT and SIGQUIT ignored unless the wrapper undoes that. Sent
# to the wrapper alone (as a runner does), they are passed on. The wrapper is started as from a
# terminal, with neither ignored, in a session of its own, so no terminal of the test's own sends
# anything to it.
for case in INT:130 QUIT:131; do
  sig=${case%%:*} want=${case#*:}
  rm -f "$work/ready"
  # shellcheck disable=SC2016 # expanded by the command's own shell
  setsid env --default-signal=INT,QUIT "${runner[@]}" \
    sh -c 'echo $PPID > "$1.part" && mv "$1.part" "$1" && exec sleep 300' sh "$work/ready" \
    >"$work/signal.log" 2>&1 &
  outer=$!
  tries=0
  until [ -s "$work/ready" ] || [ $tries -ge 1200 ] || ! kill -0 $outer 2>/dev/null; do
    tries=$((tries + 1))
    sleep 0.05
  done
  if [ ! -s "$work/ready" ]; then
    fail "SIG$sig: the command never started: $(cat "$work/signal.log")"
    kill $outer 2>/dev/null
    wait $outer 2>/dev/null
    continue
  fi
  kill -"$sig" "$(cat "$work/ready")"
  tries=0
  while kill -0 $outer 2>/dev/null && [ $tries -lt 600 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  if kill -0 $outer 2>/dev/null; then
    fail "SIG$sig sent to the wrapper didn't stop the command"
    pkill -TERM -s "$outer" 2>/dev/null
  fi
  wait $outer
  status=$?
  [ $status -eq "$want" ] || fail "after SIG$sig the wrapper ended with $status, not $want"
done
# A wrapper started with them ignored (in the background of a script, say) leaves them ignored,
# as the command would have them without it.
for start in "env --default-signal=INT,QUIT" "env --ignore-signal=INT,QUIT"; do
  # shellcheck disable=SC2086,SC2016
  mask=$($start "${runner[@]}" sh -c 'sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status')
  ignored=$(((16#${mask:-0} >> 1) & 3))
  case "$start" in
    *default*) [ $ignored -eq 0 ] || fail "the command ignores SIGINT or SIGQUIT (mask $mask)" ;;
    *) [ $ignored -eq 3 ] || fail "the command no longer ignores SIGINT and SIGQUIT (mask $mask)" ;;
  esac
done

# 2. The server doesn't reset when its last client leaves: a reset drops the connections still
# being set up, so a client starting just as another left (a window manager starting beside a probe
# that asks whether it is up yet) couldn't open the display. A mark set by a client that has left is
# still there for the next one.
"${runner[@]}" sh -c 'xprop -root -f BRISKO_TEST_MARK 8s -set BRISKO_TEST_MARK kept &&
  xprop -root BRISKO_TEST_MARK' >"$work/reset.log" 2>&1
grep -q '"kept"' "$work/reset.log" ||
  fail "the server reset once its last client left: $(cat "$work/reset.log")"

# 3. Other X servers start and stop on the low numbers and on those from 99 (where xvfb-run -a
# starts looking), over and over, while 16 commands start at once, twice. Each sets a mark on its
# root window and still finds its own mark a moment later: a display shared with another command
# would show the other's.
touch "$work/busy"
(
  while [ -e "$work/busy" ]; do
    for n in 0 1 2 3 4 5 6 7 99 100 101 102 103 104 105 106 107 108 109 110; do
      Xvfb ":$n" -nolisten tcp >/dev/null 2>&1 &
      other=$!
      sleep 0.02
      kill $other 2>/dev/null
      wait $other 2>/dev/null
    done
  done
) &
loop=$!
# A server that resets forgets the mark when its last client goes, so a client of the command's
# own stays, connected before the mark is set (it prints the property once it is).
# shellcheck disable=SC2016 # expanded by the command's own shell
check='
xdpyinfo >/dev/null 2>&1 || { echo "no display at $DISPLAY"; exit 1; }
seen=$(mktemp)
xprop -root -spy _NET_ACTIVE_WINDOW >"$seen" 2>&1 &
stay=$!
tries=0
until [ -s "$seen" ]; do
  tries=$((tries + 1))
  [ $tries -le 600 ] || { echo "the staying client never connected"; exit 1; }
  sleep 0.05
done
rm -f "$seen"
xprop -root -f BRISKO_TEST_MARK 8s -set BRISKO_TEST_MARK "mark-$1" || exit 1
sleep 1
mark=$(xprop -root BRISKO_TEST_MARK 2>&1)
kill $stay
case "$mark" in
  *"\"mark-$1\""*) ;;
  *) echo "display $DISPLAY is not this command'"'"'s own: $mark"; exit 1 ;;
esac'
failed=0
for round in 1 2; do
  pids=()
  for i in $(seq 1 16); do
    "${runner[@]}" sh -c "$check" sh "$round-$i" >"$work/run-$round-$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=$((failed + 1))
      echo "command $round-$((i + 1)): $(cat "$work/run-$round-$((i + 1)).log")" >&2
    fi
  done
done
[ $failed -eq 0 ] || fail "$failed of 32 commands started side by side had no display of their own"
[ $failures -eq 0 ] || exit 1
echo "ok"
