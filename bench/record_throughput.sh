#!/usr/bin/env bash
# Throughput of a fast server through `dorvane -r` to a fast viewer on loopback, recording into
# a file, against the same transfer through socat and the same number of bytes written to a
# file by dd; then the recorder's resident memory over a long session, sampled from /proc while
# it runs.
#
#   bench/record_throughput.sh [BUILD_DIR]     (default build/release, built with DORVANE_BENCH)
#
# The file matters: a recorder writes every byte once more than a plain relay, so the figures
# include socat dumping the same stream to a file next to it, dd writing as many bytes to a
# file, and the recorder writing to /dev/null. The recorder's figures to hold: recording to a
# file at no less than 0.8 times the slower of the plain relay (socat -b 65536) and the plain
# file writer (dd), and at no less than 0.85 times the same recorder writing to /dev/null (the
# file's writer thread overlaps the relay). The files go to TMPDIR (mktemp -d), on the local disk.
#
# Environment: BYTES per transfer (default 2000000000), RUNS (default 5), LONG_BYTES for the
# memory run (default 8000000000), LONG_OUTPUT its session file (default /dev/null, so that a
# multi-gigabyte run needs no disk; the writes still go through the same buffered stream).
set -euo pipefail

build=${1:-build/release}
dorvane=$build/dorvane
tool=$build/bench/record_throughput_tool
bytes=${BYTES:-2000000000}
runs=${RUNS:-5}
long_bytes=${LONG_BYTES:-8000000000}
long_output=${LONG_OUTPUT:-/dev/null}

for program in "$dorvane" "$tool"; do
    if [[ ! -x $program ]]; then
        echo "missing $program: build with -DDORVANE_BENCH=ON first" >&2
        exit 1
    fi
done
if ! command -v socat > /dev/null; then
    echo "socat is missing" >&2
    exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

listening() { ss -ltnH "sport = :$1" | grep -q .; }
in_use() { ss -tanH "sport = :$1" | grep -q .; }

free_port() {
    local p
    while :; do
        # below the usual range of ephemeral ports, so no outgoing connection holds it
        p=$((20000 + RANDOM % 12000))
        if ! in_use "$p"; then
            echo "$p"
            return
        fi
    done
}

wait_listening() {
    for _ in $(seq 500); do
        if listening "$1"; then return 0; fi
        sleep 0.01
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

start_server() { # port bytes
    "$tool" server "$1" "$2" &
    pids+=($!)
    server_pid=$!
    wait_listening "$1"
}

# One transfer through a relay; prints "BYTES SECONDS" as the viewer measured it.
through_socat() { # buffer size [file that receives the server's stream]
    local sp rp dump=()
    sp=$(free_port)
    rp=$(free_port)
    if (($# > 1)); then dump=(-R "$2"); fi
    start_server "$sp" "$bytes"
    socat -b "$1" "${dump[@]}" TCP-LISTEN:"$rp",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:"$sp" &
    local relay=$!
    "$tool" client "$rp"
    wait "$server_pid" "$relay"
    if (($# > 1)); then rm -f "$2"; fi
}

through_dorvane() { # session file
    local sp rp
    sp=$(free_port)
    rp=$(free_port)
    start_server "$sp" "$bytes"
    "$dorvane" -r ":$((rp - 5900))" --server=127.0.0.1:$((sp - 5900)) "$1" 2> /dev/null &
    local relay=$!
    local got seconds
    read -r got seconds < <("$tool" client "$rp")
    wait "$server_pid" "$relay"
    # header, version, type, ServerInit and name blocks, the data in blocks, the closing block
    local size least=$((12 + 20 + 12 + 32 + 16 + bytes + 8))
    size=$(stat -c %s "$1")
    if [[ $1 != /dev/null ]]; then rm -f "$1"; else size=$least; fi
    if ((size < least)); then
        echo "the session file holds $size bytes, fewer than $least" >&2
        got=0
    fi
    echo "$got $seconds"
}

# The plain file writer: the same number of bytes into a file, 64 KiB at a time.
through_dd() { # file
    local start end
    start=$(date +%s.%N)
    dd if=/dev/zero of="$1" bs=65536 count="$bytes" iflag=count_bytes status=none
    end=$(date +%s.%N)
    echo "$(stat -c %s "$1") $(echo "$end - $start" | bc -l)"
    rm -f "$1"
}

rate() { # command...: MB/s of one transfer
    local got seconds
    read -r got seconds < <("$@")
    if ((got != bytes)); then
        echo "the viewer got $got bytes of $bytes" >&2
        exit 1
    fi
    echo "scale=1; $got / $seconds / 1000000" | bc -l
}

median() { printf "%s\n" "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { printf "%.2f" "$(echo "scale=4; $1 / $2" | bc -l)"; }

# The machine's load shifts from one second to the next: run the relays in turns, round after
# round, and compare medians.
names=("socat, its default 8 KiB buffer" "socat -b 65536" "socat -b 65536 -R, dumping to a file"
    "dorvane -r, recording to a file" "dorvane -r, recording to /dev/null" "dd to a file")
commands=("through_socat 8192" "through_socat 65536" "through_socat 65536 $work/socat.dump"
    "through_dorvane $work/session.fbs" "through_dorvane /dev/null" "through_dd $work/dd.out")
declare -a rates
for _ in $(seq "$runs"); do
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086 # the command is split into its words on purpose
        rates[i]+="$(rate ${commands[i]}) "
    done
done
echo "loopback transfer of $bytes bytes after an RFB 3.3 handshake, median of $runs;" \
    "files in $work"
declare -a medians
for i in "${!commands[@]}"; do
    # shellcheck disable=SC2086
    medians[i]=$(median ${rates[i]})
    printf "%-40s %8s MB/s   (runs: %s)\n" "${names[i]}:" "${medians[i]}" "${rates[i]% }"
done
echo "dorvane to a file / socat -b 65536:           $(ratio "${medians[3]}" "${medians[1]}")"
echo "dorvane to a file / socat dumping a file:     $(ratio "${medians[3]}" "${medians[2]}")"
echo "dorvane to /dev/null / socat -b 65536:        $(ratio "${medians[4]}" "${medians[1]}")"
echo "dorvane to a file / dorvane to /dev/null:     $(ratio "${medians[3]}" "${medians[4]}")" \
    "(to hold: 0.85 or more)"
slower=$(printf "%s\n" "${medians[1]}" "${medians[5]}" | sort -n | head -1)
echo "dorvane to a file / slower of socat and dd:   $(ratio "${medians[3]}" "$slower")" \
    "(to hold: 0.80 or more)"

# Memory over a long session: VmRSS at the first sample with data flowing, the largest, and
# the last before the end.
sp=$(free_port)
rp=$(free_port)
start_server "$sp" "$long_bytes"
"$dorvane" -r ":$((rp - 5900))" --server=127.0.0.1:$((sp - 5900)) "$long_output" 2> /dev/null &
pids+=($!)
recorder_pid=$!
"$tool" client "$rp" > "$work/long" &
pids+=($!)
client_pid=$!
first= largest=0 last= samples=0
sleep 0.5
while kill -0 "$recorder_pid" 2> /dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$recorder_pid/status" 2> /dev/null || true)
    if [[ -n $rss ]]; then
        [[ -z $first ]] && first=$rss
        ((rss > largest)) && largest=$rss
        last=$rss
        samples=$((samples + 1))
    fi
    sleep 0.5
done
wait "$client_pid"
read -r got seconds < "$work/long"
echo "long session: $got bytes in $seconds s into $long_output;" \
    "recorder VmRSS first $first kB, largest $largest kB, last $last kB ($samples samples)"
