#!/usr/bin/env bash
# A scripted session of the quorvane program as a process, under a frozen wall clock (faketime;
# the steady clock runs on), leaves a Log.db equal, byte for byte, to the one the program wrote
# for the same session before the site back-end existed (fixtures/scripted-session.Log.db):
# the rows, their order and counts, the table's shape, the file's pages. Only the file's
# change counter (header bytes 24-27 and 92-95, which count the store's transactions, and so
# depend on how rows happened to share a batch) is left out of the comparison.
#
#   scripted_session_log_test.sh QUORVANE QUORVANE-PROBE   (QUORVANE_TEST_CREDENTIALS set)
#
# Ends with 77 (skipped) when faketime is not installed.
set -euo pipefail
quorvane=$1 probe=$2
credentials=${QUORVANE_TEST_CREDENTIALS:?QUORVANE_TEST_CREDENTIALS is not set}
golden=$(dirname "$0")/fixtures/scripted-session.Log.db
faketime_library=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
[[ -f $faketime_library ]] || { echo "faketime is not installed (scripts/install-deps)"; exit 77; }

root=$(mktemp -d)
pid=""
cleanup() {
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
    [[ -n ${KEEP_ROOT:-} ]] && echo "kept $root" || rm -rf "$root"
}
trap cleanup EXIT
cp -a "$credentials/etc" "$root/etc"
port=$((20000 + RANDOM % 10000))
while ss -ltnH "sport = :$port" | grep -q .; do port=$((20000 + RANDOM % 10000)); done
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Demo]\n"Port"=dword:%08x\n' \
    "$port" >"$root/etc/quorvane/registry.reg"

# The library itself rather than the faketime program, which would stand between the test and
# the service's PID.
export FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME="2026-12-18 12:00:00"
LD_PRELOAD=$faketime_library QUORVANE_ROOT=$root QUORVANE_EVENT_LOG=$root/events.log \
    "$quorvane" -run Demo >"$root/out.txt" 2>&1 &
pid=$!
for _ in $(seq 300); do ss -ltnH "sport = :$port" | grep -q . && break; sleep 0.1; done
db=$root/var/lib/quorvane/Demo/Log.db
# The start row is in the file before the first client comes.
for _ in $(seq 100); do
    [[ $(sqlite3 "$db" 'SELECT count(*) FROM LOG' 2>/dev/null || echo 0) -ge 1 ]] && break
    sleep 0.1
done
# Each request waits for its reply, and a reply leaves once its row is committed.
probe() {
    LD_PRELOAD=$faketime_library "$probe" --port "$port" --ca "$credentials/client/ca.pem" \
        --instance Demo "$@" >>"$root/probe.txt" 2>&1 || true
    # The service has seen this client go (a dropped connection's row) before the next comes.
    sleep 0.5
}
probe --name pc1 --address 10.0.0.1 sign-in keep-alive sign-out
probe --name pc2 --address 10.0.0.2 sign-in keep-alive 'raw:9\n' sign-out
probe --name pc3 --address 10.0.0.3 sign-in
probe --name pc1 --address 10.0.0.1 sign-in sign-in sign-out
probe --name 'p\xffc' --address 10.0.0.4 sign-in sign-out
kill -TERM "$pid"
wait "$pid" || true
pid=""

masked() { python3 - "$1" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[24:28] = b'\0' * 4
data[92:96] = b'\0' * 4
sys.stdout.buffer.write(data)
PY
}
if cmp -s <(masked "$golden") <(masked "$db"); then
    echo "Log.db equals the golden file of the same session"
    exit 0
fi
echo "Log.db differs from $golden. Rows written:"
sqlite3 "$db" "SELECT rowid, quote(client_ip), quote(client_name), time, action, total_clients FROM LOG"
echo "Rows expected:"
sqlite3 "$golden" "SELECT rowid, quote(client_ip), quote(client_name), time, action, total_clients FROM LOG"
echo "The bytes that differ (offset, expected, written):"
cmp -l <(masked "$golden") <(masked "$db") | head -20 || true
echo "The probes said:"
cat "$root/probe.txt"
echo "The service said:"
cat "$root/out.txt"
exit 1
