#!/usr/bin/env bash
# The Debian package as an administrator meets it: build it with scripts/package, check it
# with lintian, install it with dpkg on this machine, run the installed service under a
# private QUORVANE_ROOT and talk to it with the installed probe, report with the installed
# pellory, then remove and purge it and show that nothing is left behind.
#
# It changes the machine (installs and removes the package "quorvane"), so it runs only when
# CI=true or QUORVANE_TEST_PACKAGE=1; otherwise it exits 77, which CTest counts as skipped.
# Where systemd runs (/run/systemd/system exists) it also runs an instance through the
# template unit; where it does not (as in containers), that step is skipped and says so.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

if [[ "${CI:-}" != true && "${QUORVANE_TEST_PACKAGE:-}" != 1 ]]; then
    echo "SKIPPED: this test installs the quorvane package on this machine;"
    echo "run it with QUORVANE_TEST_PACKAGE=1 (CI runs it with CI=true)."
    exit 77
fi
[[ $(id -u) -eq 0 ]] || { echo "FAILED: installing a package needs root"; exit 1; }

work=$(mktemp -d)
service_pid=
cleanup() {
    [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, reports it, counts a failure
    local description=$1; shift
    if "$@"; then echo "ok: $description"; else echo "FAILED: $description"; failures=$((failures + 1)); fi
}
step() { echo; echo "== $*"; }

step "build the package"
deb=$("$repo/scripts/package" | tail -n 1)
echo "$deb"
named_as_debian_expects() { [[ $(basename "$deb") =~ ^quorvane_[0-9.]+_amd64\.deb$ ]]; }
check "the file is named quorvane_<version>_amd64.deb" named_as_debian_expects

step "lintian"
lintian_output=$(lintian --info --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true)
printf '%s\n' "$lintian_output"
lintian_finds_no_error() { ! grep -q '^E: ' <<<"$lintian_output"; }
check "lintian reports no error" lintian_finds_no_error

step "run-time dependencies"
check "every library the programs load is declared by the package" \
    "$repo/scripts/check-deps" --runtime "$deb"

step "install"
if dpkg -s quorvane >/dev/null 2>&1; then
    echo "a quorvane package is installed already: purging it first"
    dpkg -P quorvane >/dev/null
fi
dpkg -i "$deb"
listed=$(dpkg -L quorvane)
listed_and_present() { grep -qx "$1" <<<"$listed" && [[ -e "$1" ]]; }
for path in /usr/sbin/quorvane /usr/bin/quorvane-probe /usr/bin/pellory \
            /usr/lib/quorvane/pellory /usr/lib/quorvane/data/en_US.resources \
            /lib/systemd/system/quorvane@.service /usr/share/quorvane/make-credentials \
            /usr/share/man/man8/quorvane.8.gz /usr/share/man/man1/quorvane-probe.1.gz \
            /usr/share/man/man1/pellory.1.gz /usr/share/doc/quorvane/copyright \
            /usr/share/doc/quorvane/changelog.gz /usr/share/doc/quorvane/README.md \
            /usr/share/doc/quorvane/docs/administration.md; do
    check "dpkg -L lists $path and it is there" listed_and_present "$path"
done
check "the template unit passes systemd-analyze verify" \
    bash -c "cd '$work' && systemd-analyze verify quorvane@PkgTest.service"

step "run the installed service under a private QUORVANE_ROOT"
root=$work/root
/usr/share/quorvane/make-credentials "$root" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/etc/quorvane"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\PkgTest]\r\n"Port"=dword:%08x\r\n' \
    "$port" >"$root/etc/quorvane/registry.reg"
QUORVANE_ROOT=$root QUORVANE_EVENT_LOG=$work/events.log /usr/sbin/quorvane -run PkgTest \
    >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
    ss -Htln "sport = :$port" | grep -q . && break
    sleep 0.1
done
probe_output=$(/usr/bin/quorvane-probe --port "$port" --ca "$root/client/ca.pem" \
                   --instance PkgTest --address 192.0.2.7 sign-in keep-alive sign-out 2>&1) || true
printf '%s\n' "$probe_output"
answered_o() {  # answered_o OUTPUT REQUEST...: each request's reply begins with 'o'
    local output=$1 request; shift
    for request in "$@"; do grep -q "^$request -> \"o" <<<"$output" || return 1; done
}
check "the installed probe signs in, keeps alive and signs out" \
    answered_o "$probe_output" opening sign-in keep-alive sign-out
check "the installed program finds the credentials usable (what the unit's reload runs first)" \
    env QUORVANE_ROOT="$root" /usr/sbin/quorvane -check PkgTest
kill -HUP "$service_pid"
reloaded() { grep -q 'The credentials were reloaded' "$work/events.log"; }
for _ in $(seq 100); do reloaded && break; sleep 0.1; done
check "SIGHUP reloads the credentials of the running service" reloaded
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=
log_db=$root/var/lib/quorvane/PkgTest/Log.db
actions_are() { [[ $(sqlite3 "$1" "SELECT group_concat(action, ' ') FROM LOG") == "$2" ]]; }
check "Log.db holds the run: start, sign-in, sign-out, stop" \
    actions_are "$log_db" "Service_Started SignIn_Success SignOut_Success Service_Stopped"
today=$(date +%F)
QT_QPA_PLATFORM=offscreen /usr/bin/pellory --log "$log_db" --from "$today" --to "$today" \
    --format csv --output "$work/report.csv"
check "the installed pellory reports the rows" grep -q 'SignIn_Success' "$work/report.csv"

step "an instance through quorvane@.service"
if [[ -d /run/systemd/system ]]; then
    if [[ -e /etc/quorvane ]]; then
        echo "skipped: /etc/quorvane exists on this machine; the test does not touch a real set-up"
    else
        mkdir -p /etc/quorvane
        cp -r "$root/etc/quorvane/resources" /etc/quorvane/
        cp "$root/etc/quorvane/registry.reg" /etc/quorvane/
        systemctl daemon-reload
        systemctl start quorvane@PkgTest
        unit_probe=$(/usr/bin/quorvane-probe --port "$port" --ca "$root/client/ca.pem" \
                         --instance PkgTest sign-in sign-out 2>&1) || true
        printf '%s\n' "$unit_probe"
        check "quorvane@PkgTest serves clients" answered_o "$unit_probe" sign-in
        check "quorvane@PkgTest is active" systemctl is-active --quiet quorvane@PkgTest
        check "systemctl reload quorvane@PkgTest succeeds" systemctl reload quorvane@PkgTest
        mv /etc/quorvane/resources/PEM/103.pem /etc/quorvane/resources/PEM/103.pem.away
        reload_fails() { ! systemctl reload quorvane@PkgTest; }
        check "a reload without the key fails where the administrator sees it" reload_fails
        mv /etc/quorvane/resources/PEM/103.pem.away /etc/quorvane/resources/PEM/103.pem
        check "quorvane@PkgTest is still active" systemctl is-active --quiet quorvane@PkgTest
        systemctl stop quorvane@PkgTest
        check "its rows are in /var/lib/quorvane/PkgTest/Log.db" \
            actions_are /var/lib/quorvane/PkgTest/Log.db \
            "Service_Started SignIn_Success SignOut_Success Service_Stopped"
        rm -rf /etc/quorvane /var/lib/quorvane/PkgTest
        rmdir /var/lib/quorvane 2>/dev/null || true
    fi
else
    echo "skipped: systemd is not running on this machine (no /run/systemd/system)"
fi

step "remove and purge"
files=$(while IFS= read -r path; do [[ -d "$path" ]] || echo "$path"; done <<<"$listed")
none_left() {
    local path left=0
    while IFS= read -r path; do
        [[ -e "$path" || -L "$path" ]] && { echo "left behind: $path"; left=1; }
    done
    return "$left"
}
dpkg -r quorvane
check "after dpkg -r none of the package's files is left" none_left <<<"$files"
check "after dpkg -r no folder of its own is left" none_left \
    <<<$'/usr/lib/quorvane\n/usr/share/quorvane\n/usr/share/doc/quorvane/docs\n/usr/share/doc/quorvane'
# The package has no configuration files, so removing it leaves nothing for a purge; the
# purge must still succeed and leave dpkg with no record of it.
dpkg -P quorvane
not_known_to_dpkg() { ! dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q .; }
check "after dpkg -P dpkg knows nothing of it" not_known_to_dpkg

echo
if [[ $failures -eq 0 ]]; then echo "package test: every check passed"; exit 0; fi
echo "package test: $failures check(s) failed"
exit 1
