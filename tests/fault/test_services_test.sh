#!/usr/bin/env bash
# Two sets of private servers started at the same moment, as two clones' suites would: their four
# ports differ, lie outside the kernel's ephemeral range, stay reserved while the servers run, and
# are released by stop.
#   test_services_test.sh <scripts/test-services>
set -euo pipefail

ctl=$1
portsDir=${TEST_PORTS_DIR:-/tmp/cron-test-ports}
work=$(mktemp -d "${TMPDIR:-/tmp}/test-services-test-XXXXXX")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cleanup() {
  for d in a b; do
    TEST_SERVICES_DIR=$work/$d "$ctl" stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

for d in a b; do
  TEST_SERVICES_DIR=$work/$d "$ctl" start >"$work/$d.out" 2>&1 &
done
for d in a b; do
  wait -n || {
    cat "$work"/*.out >&2
    fail "a start failed"
  }
done

read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
ports=()
declare -A watchers=()
for d in a b; do
  # shellcheck disable=SC1090
  source "$work/$d/env"
  for p in "$TEST_MYSQL_PORT" "${TEST_REDIS_ADDR##*:}"; do
    ports+=("$p")
    [ "$p" -lt "$lo" ] || [ "$p" -gt "$hi" ] || fail "port $p is inside the ephemeral range $lo-$hi"
    [ -f "$work/$d/ports/$p" ] || fail "port $p of $d has no reservation"
    if flock -n "$portsDir/$p" true; then
      fail "port $p of $d is not locked while its server runs"
    fi
    read -r pid fd <"$work/$d/ports/$p"
    [ "$(readlink "/proc/$pid/fd/$fd")" = "$portsDir/$p" ] || fail "no watcher holds port $p"
    watchers[$p]="$pid $fd"
  done
done
[ "$(printf '%s\n' "${ports[@]}" | sort -u | wc -l)" -eq 4 ] || fail "ports shared: ${ports[*]}"

for d in a b; do
  TEST_SERVICES_DIR=$work/$d "$ctl" stop
done
# Released: no watcher of ours holds a lock any more (another suite may take the port at once,
# so the lock file itself proves nothing).
for p in "${ports[@]}"; do
  read -r pid fd <<<"${watchers[$p]}"
  deadline=$((SECONDS + 30))
  while [ "$(readlink "/proc/$pid/fd/$fd" 2>/dev/null)" = "$portsDir/$p" ]; do
    [ $SECONDS -lt $deadline ] || fail "port $p still reserved after stop"
    sleep 0.1
  done
done
echo "ports ${ports[*]} reserved apart, outside $lo-$hi, released by stop"
