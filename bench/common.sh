# Helpers shared by the benchmark scripts (bench/run, bench/peers); sourced, not run.

# Whether something listens on TCP port $1.
port_in_use() { ss -ltnH "sport = :$1" | grep -q .; }
# A free TCP port below the kernel's ephemeral range (32768 and up), so that a port the load
# generator's own connections hold for a moment can never be the one chosen for a listener.
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 12000))
        port_in_use "$port" || { echo "$port"; return; }
    done
    echo "$(basename "$0"): no free port found" >&2
    exit 1
}
# The value of KEY in a load generator's RESULT line: field LINE KEY.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Waits (at most 30 s) until process PID listens on PORT; false, with the reason on standard
# error, when it ends first or does not listen in time: wait_listening PORT PID WHAT.
wait_listening() {
    for _ in $(seq 300); do
        port_in_use "$1" && return 0
        kill -0 "$2" 2>/dev/null || { echo "$(basename "$0"): $3 ended before it listened on port $1" >&2; return 1; }
        sleep 0.1
    done
    echo "$(basename "$0"): $3 did not listen on port $1 within 30 s" >&2
    return 1
}
