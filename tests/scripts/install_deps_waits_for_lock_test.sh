#!/usr/bin/env bash
# scripts/install-deps while another install holds the package lock (automatic updates at
# start-up): it says so and waits, then installs; apt waits for the lock of the installed packages
# itself when told to. Any other failure of apt stops it at once with apt's own words.
set -euo pipefail
src=${1:?source folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; cat "$work/err" "$work/calls" >&2 2>/dev/null || true; exit 1; }

# Every package missing; sudo runs the command as it stands; apt-get does what the case says.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/npm"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
cat > "$work/bin/apt-get" <<STUB
#!/bin/sh
echo "\$*" >> "$work/calls"
tries=\$(grep -c ' update' "$work/calls")
case "\$(cat "$work/case"):\$*" in
  locked:*update*)
    if [ "\$tries" -le 1 ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      exit 100
    fi
    ;;
  broken:*update*) echo "E: The repository 'http://deb.example stable Release' does not have a Release file." >&2; exit 100 ;;
esac
exit 0
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"

echo locked > "$work/case"
rc=0
"$src/scripts/install-deps" > "$work/out" 2> "$work/err" || rc=$?
[ "$rc" = 0 ] || fail "with the lock held for a while it ended with $rc"
grep -q "another install holds the package lock; waiting up to 10 minutes" "$work/err" ||
  fail "it didn't say that it waits"
[ "$(grep -c "package lock; waiting" "$work/err")" = 1 ] || fail "it said so more than once"
grep -q "held by process 4242" "$work/err" || fail "it didn't name the lock's holder"
[ "$(grep -c " update" "$work/calls")" = 2 ] || fail "the update was not tried until the lock was free"
grep -q -- "-o DPkg::Lock::Timeout=600 install -y" "$work/calls" ||
  fail "the install doesn't wait for the lock of the installed packages"

echo broken > "$work/case"
: > "$work/calls"
rc=0
"$src/scripts/install-deps" > "$work/out" 2> "$work/err" || rc=$?
[ "$rc" = 1 ] || fail "a broken source ended with $rc"
grep -q "does not have a Release file" "$work/err" || fail "apt's own words are missing"
grep -q "apt-get update failed" "$work/err" || fail "no word on what failed"
! grep -q "waiting" "$work/err" || fail "it waited for a lock nobody held"
[ "$(wc -l < "$work/calls")" = 1 ] || fail "it went on after the failure"
echo ok
