#!/usr/bin/env bash
# The Debian package as a person meets it. It is built from a tree configured as a release is
# (without the tests' control channel) and installed with apt-get, which pulls in what it depends
# on; the installed program starts in the tray under a virtual display and a private session bus,
# is the desktop's handler of brisko: links and, asked from its tray menu, writes a login entry
# naming its installed path; purging the package leaves none of its files behind.
# It installs to /usr, so it needs root; it puts the machine back as it found it on every way out.
set -euo pipefail
readonly package=brisko-desktop
readonly entry=com.brisko.desktop.desktop

fail() { echo "FAILED: $*" >&2; exit 1; }

# Polls a check until it holds or `seconds` pass; the state it waits for is observable, and the
# deadline only bounds a failure.
wait_for() {  # seconds description command...
  local seconds=$1 what=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "waited ${seconds}s for $what"
    sleep 0.2
  done
}

# The installed program inside the private session bus and display this script was re-run in:
# started in the tray, asked through its tray menu (as a tray host asks, over D-Bus) to start at
# login, then stopped with SIGTERM.
run_installed() {
  local log=$1/app.log
  /usr/bin/brisko-desktop --background > "$log" 2>&1 &
  local app=$!
  trap "kill -KILL $app 2>/dev/null || true" EXIT
  trap 'exit 143' TERM INT HUP
  running() { kill -0 $app 2>/dev/null || { cat "$log" >&2; fail "the program ended early"; }; }
  wait_for 120 "the program's ready line" bash -c "grep -q 'tray ready' '$log' || { kill -0 $app 2>/dev/null || exit 0; exit 1; }"
  running
  echo "started: $(grep -m1 'tray ready' "$log")"

  # The tray's menu, where the desktop's tray host reads it.
  menu=""
  find_menu() {
    menu=$(gdbus introspect --session --dest com.brisko.desktop --object-path / --recurse 2>/dev/null |
      awk '/^ *node /{node=$2} /interface com.canonical.dbusmenu /{print node; exit}')
    [ -n "$menu" ]
  }
  wait_for 30 "the tray menu on the session bus" find_menu
  local label="Start Brisko when you log in" id=""
  find_item() {
    id=$(gdbus call --session --dest com.brisko.desktop --object-path "$menu" \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null |
         python3 -c '
import re, sys
layout, label = sys.stdin.read(), sys.argv[1]
for m in re.finditer(r"<\((\d+), \{([^{}]*)\}", layout):
    if f"'"'"'label'"'"': <'"'"'{label}'"'"'>" in m.group(2):
        print(m.group(1))
        break
' "$label")
    [ -n "$id" ]
  }
  wait_for 30 "the menu item \"$label\"" find_item
  [ ! -e "$XDG_CONFIG_HOME/autostart/$entry" ] || fail "a login entry exists before it was asked for"
  gdbus call --session --dest com.brisko.desktop --object-path "$menu" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 > /dev/null
  wait_for 30 "the login entry" test -s "$XDG_CONFIG_HOME/autostart/$entry"
  grep -qx 'Exec="/usr/bin/brisko-desktop" --background' "$XDG_CONFIG_HOME/autostart/$entry" ||
    { cat "$XDG_CONFIG_HOME/autostart/$entry" >&2; fail "the login entry does not start the installed program"; }
  echo "login entry: $(grep '^Exec=' "$XDG_CONFIG_HOME/autostart/$entry")"

  running
  kill -TERM $app
  local status=0
  wait $app || status=$?
  trap - EXIT
  [ $status -eq 0 ] || { cat "$log" >&2; fail "the program ended with status $status on SIGTERM"; }
  grep -q 'asked to stop (SIGTERM)' "$log" || fail "the program did not log its stop"
}

if [ "${1:-}" = --run-installed ]; then
  run_installed "$2"
  exit 0
fi

src=${1:?source folder} tree=${2:?package build folder}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing the Debian package into /usr needs root; run the tests as root to include it"
  exit 77
fi
for tool in apt-get dpkg-shlibdeps xdg-mime desktop-file-validate update-desktop-database gdbus \
            Xvfb xauth dbus-run-session python3 flock; do
  command -v $tool > /dev/null || fail "$tool is missing: run ./scripts/install-deps"
done

work=$(mktemp -d)
new_packages=()
installing=0
restore() {
  local status=$?
  set +e
  # Only what this run installed: another checkout's run may hold the package meanwhile.
  if [ $installing = 1 ] && dpkg-query -W -f='${Status}' $package 2>/dev/null | grep -q 'installed'; then
    apt-get purge -y -q -o DPkg::Lock::Timeout=600 $package > "$work/restore.log" 2>&1 {lock_fd}>&- ||
      { cat "$work/restore.log"; echo "couldn't purge $package" >&2; status=1; }
  fi
  # What apt-get brought in for the package goes again, so the machine is as it was.
  local left=()
  for p in "${new_packages[@]}"; do
    [ "$p" = $package ] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed' && left+=("$p")
  done
  if [ ${#left[@]} -gt 0 ]; then
    apt-get purge -y -q -o DPkg::Lock::Timeout=600 "${left[@]}" > "$work/restore.log" 2>&1 {lock_fd}>&- ||
      { cat "$work/restore.log"; echo "couldn't purge ${left[*]}" >&2; status=1; }
  fi
  rm -rf "$work"
  exit $status
}
trap restore EXIT
# A stop from outside (ctest's time limit, ^C) still puts the machine back.
trap 'exit 143' TERM INT HUP

# 1. The package, from a release-like tree beside the test tree, configured with no install prefix
# as a person would (the package still goes under /usr). The compile options are the test
# command's own, so the compiler cache serves every object that does not differ; only the
# shell's differ, as they leave out the control channel.
echo "== building the package in $tree"
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DBRISKO_UNITY=ON -DBRISKO_WERROR=ON -DBRISKO_TEST_CONTROL=OFF -DBRISKO_SANITIZE= -DBUILD_TESTING=OFF \
  -DBRISKO_BENCH=OFF > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the package tree"; }
# At a lower priority: the tests running beside this one keep their share of the machine.
nice -n 10 cmake --build "$tree" > "$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "building the package tree"; }
if ninja -C "$tree" -t inputs brisko-desktop | grep -q test_control; then
  fail "the packaged program has the tests' control channel"
fi
rm -f "$tree"/${package}_*.deb
(cd "$tree" && cpack -G DEB) > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
debs=("$tree"/${package}_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single ${package}_*.deb"
deb=$(realpath "${debs[0]}")
echo "package: $deb"

# Its fields: the dependencies come from the libraries the program and its helper link.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1 libsecret-1-0 libpulse0 \
           libfreexl1 libzip4 libc6; do
  grep -qE "(^|, )$lib( |,|$)" <<< "$depends" || fail "Depends does not name $lib"
done
for field in Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "the package has no $field"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/brisko-desktop ./usr/libexec/brisko-desktop/brisko-xls-reader \
            ./usr/share/applications/$entry ./usr/share/icons/hicolor/scalable/apps/com.brisko.desktop.svg; do
  grep -qx "$path" <<< "$contents" || fail "the package has no $path"
done

# 2. Installed with apt-get, which fetches its dependencies; what it adds is noted for the way back.
# The package goes into the one /usr of the machine: a run of this test from another checkout
# takes its turn (the lock goes with this script's end).
lock=/run/lock
[ -d $lock ] && [ -w $lock ] || lock=/tmp
exec {lock_fd}>"$lock/$package-package-test.lock"
# The wait leaves ten minutes of the test's time limit (40 minutes) for the install, run and purge.
if ! flock -n $lock_fd; then
  echo "== waiting for another run of this test on this machine to put the package back"
  wait_limit=$((2400 - 600 - SECONDS))
  [ $wait_limit -gt 0 ] && flock -w $wait_limit $lock_fd ||
    fail "another run of this test held the machine's package until too late for this one"
fi
if dpkg-query -W -f='${Status}' $package 2>/dev/null | grep -q 'ok installed'; then
  fail "$package is installed on this machine already; the test installs and purges it, so remove it first"
fi
echo "== installing"
installing=1
apt-get install -y -q -o DPkg::Lock::Timeout=600 "$deb" > "$work/install.log" 2>&1 {lock_fd}>&- ||
  { cat "$work/install.log"; fail "apt-get install $deb"; }
mapfile -t new_packages < <(awk '/^The following NEW packages will be installed:/{on=1; next}
                                 on && /^  /{for (i = 1; i <= NF; i++) print $i; next} {on=0}' "$work/install.log")
echo "newly installed: ${new_packages[*]}"
[ -x /usr/bin/brisko-desktop ] || fail "no /usr/bin/brisko-desktop"
[ -x /usr/libexec/brisko-desktop/brisko-xls-reader ] || fail "no xls helper where the program looks for it"
desktop-file-validate /usr/share/applications/$entry || fail "the desktop entry is not valid"
mapfile -t owned < <(dpkg -L $package)

# 3. A person's first start, in a home of its own, against a service address where nothing
# listens (the program must start without one).
home=$work/home
mkdir -p "$home"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$work/run BRISKO_DESKTOP_TOKEN_STORE=file NO_COLOR=1 \
  BRISKO_API_URL=http://127.0.0.1:9 BRISKO_APP_URL=http://127.0.0.1:9 \
  BRISKO_OIDC_ISSUER=http://127.0.0.1:9/realms/brisko
mkdir -m 0700 "$XDG_RUNTIME_DIR"
handler=$(xdg-mime query default x-scheme-handler/brisko || true)
[ "$handler" = $entry ] || fail "xdg-mime names '$handler' as the brisko: handler, not $entry"
echo "brisko: handler: $handler"
echo "== running the installed program"
# Here, as for apt-get, without the lock: a process that outlived its command would hold it on.
dbus-run-session -- "$src/scripts/with-xvfb" -s "-screen 0 1280x800x24" "$0" --run-installed "$work" \
  {lock_fd}>&-

# 4. Purged: no file of the package stays; a folder stays only when another package owns it.
echo "== purging"
apt-get purge -y -q -o DPkg::Lock::Timeout=600 $package > "$work/purge.log" 2>&1 {lock_fd}>&- ||
  { cat "$work/purge.log"; fail "apt-get purge $package"; }
for path in "${owned[@]}"; do
  [ "$path" = /. ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" > /dev/null 2>&1 && continue
  fail "$path is left after the purge"
done
if grep -qs "$entry" /usr/share/applications/mimeinfo.cache; then
  fail "the desktop database still names $entry"
fi
handler=$(xdg-mime query default x-scheme-handler/brisko 2>/dev/null || true)
[ -z "$handler" ] || fail "xdg-mime still names '$handler' for brisko: links"
echo "ok"
