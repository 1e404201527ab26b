#!/usr/bin/env bash
# Playback of an hour-long 1920 x 1080 office recording (ZRLE, made at run time in a temporary
# directory) with --keys and with --viewers:
#   1. jumps: a scripted viewer presses jump keys (the middle, near the end, forward and back,
#      the start) and times each from the key until the whole screen at the new time has
#      arrived; the playback's peak memory against the same playback without jumps, with and
#      without --keys, watched as long in the same run, and against the plain playback of the
#      whole file;
#   2. viewers: the processor time of `--viewers=8` serving eight loopback viewers the whole
#      recording at once against the same program serving one, for viewers that announce
#      Tight and ZRLE (the file's rectangles pass) and for viewers that announce Raw alone
#      (every rectangle is decoded and re-encoded).
#
#   bench/playback_seek.sh [BUILD_DIR]     (default build/release, built with DORVANE_BENCH)
#
# Environment: SESSION_SECONDS (default 3600); PLAN, the keys pressed in turn (default
# 59RRRRRl3h8l, see playback_seek_tool.cpp); VIEWER_SPEED and VIEWER_UNTIL, the --speed and
# --until of the viewers' runs (default 1000 and the end: the whole hour in 3.6 s); ROUNDS, how
# often the viewers' runs are repeated (default 2); SERVER_CPUS and VIEWER_CPUS, the processors
# the program and the viewers of those runs are pinned to with taskset (default 0,1 and 2-5,
# apart so that the viewers' own work does not crowd the program's; empty, or fewer than 6
# processors: not pinned); PARTS
# (default "jumps viewers").
set -euo pipefail

build=${1:-build/release}
dorvane=$build/dorvane
tool=$build/bench/playback_seek_tool
seconds=${SESSION_SECONDS:-3600}
plan=${PLAN:-59RRRRRl3h8l}
speed=${VIEWER_SPEED:-1000}
until=${VIEWER_UNTIL:-$seconds}
rounds=${ROUNDS:-2}
parts=${PARTS:-jumps viewers}
server_cpus=${SERVER_CPUS-0,1}
viewer_cpus=${VIEWER_CPUS-2-5}
pin_server=()
pin_viewers=()
if command -v taskset > /dev/null && (($(nproc) >= 6)); then
    if [[ -n $server_cpus ]]; then pin_server=(taskset -c "$server_cpus"); fi
    if [[ -n $viewer_cpus ]]; then pin_viewers=(taskset -c "$viewer_cpus"); fi
fi

for program in "$dorvane" "$tool"; do
    if [[ ! -x $program ]]; then
        echo "missing $program: build with -DDORVANE_BENCH=ON first" >&2
        exit 1
    fi
done

[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

in_use() { ss -tanH "sport = :$1" | grep -q .; }
free_display() {
    local d
    while :; do
        d=$((100 + RANDOM % 3000))
        if ! in_use $((5900 + d)); then
            echo "$d"
            return
        fi
    done
}
listening() {
    for _ in $(seq 1000); do
        if ss -ltnH "sport = :$1" | grep -q .; then return 0; fi
        sleep 0.01
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

"$tool" recording "$work/office.fbs" "$seconds"
echo "recording: $seconds s of 1920x1080 ZRLE, $(stat -c %s "$work/office.fbs") bytes"

# ---- 1. jumps ------------------------------------------------------------------------------
# One viewer, one playback: the tool prints its times, then the playback's memory.
play_once() { # NAME PLAN OPTIONS...
    local name=$1 keys=$2
    shift 2
    local d
    d=$(free_display)
    "$dorvane" -p "$@" ":$d" "$work/office.fbs" 2> "$work/$name.err" &
    local pid=$!
    pids+=("$pid")
    listening $((5900 + d))
    if ! "$tool" jumps $((5900 + d)) "$pid" "$keys" > "$work/$name.out"; then
        cat "$work/$name.out" "$work/$name.err" >&2
        exit 1
    fi
    wait "$pid" || true
}
measure_jumps() {
    play_once plain "-$plan" --all-encodings
    play_once idle "-$plan" --all-encodings --keys
    play_once jumps "$plan" --all-encodings --keys
    # A playback's resident set takes in the mapped pages of the file it has read, which the
    # jumps read all of: the plain playback of the whole file, fast, reads as much.
    local d
    d=$(free_display)
    /usr/bin/time -f "%M" -o "$work/whole.rss" \
        "$dorvane" -p --all-encodings --speed=1000 ":$d" "$work/office.fbs" 2> /dev/null &
    pids+=($!)
    listening $((5900 + d))
    "$tool" watch $((5900 + d)) 1 0 > /dev/null
    wait "${pids[-1]}" || true
    grep '^key' "$work/jumps.out"
    memory() { awk '/^memory/ { print $'"$2"' }' "$work/$1.out"; }
    for name in plain idle jumps; do
        echo "$name: peak resident $(memory $name 2) KiB, peak anonymous $(memory $name 6) KiB"
    done
    echo "plain, the whole file: peak resident $(cat "$work/whole.rss") KiB"
    for base in plain idle; do
        awk -v j="$(memory jumps 2)" -v p="$(memory $base 2)" -v ja="$(memory jumps 6)" \
            -v pa="$(memory $base 6)" -v b=$base 'BEGIN {
                printf "jumps against %s: resident %+.1f MB, anonymous %+.1f MB\n",
                    b, (j - p) / 1024, (ja - pa) / 1024 }'
    done
    awk -v j="$(memory jumps 2)" -v w="$(cat "$work/whole.rss")" 'BEGIN {
        printf "jumps against plain, the whole file: resident %+.1f MB\n", (j - w) / 1024 }'
    awk '/^key/ { if ($3 + 0 > worst) worst = $3 + 0 }
         END { printf "slowest jump: %.0f ms\n", worst }' "$work/jumps.out"
    if [[ -s $work/jumps.err ]]; then
        echo "the playback said:" >&2
        cat "$work/jumps.err" >&2
    fi
}

# ---- 2. viewers ----------------------------------------------------------------------------
# The program's processor time, its playbacks' included: those it has waited for count in its
# own children's times, read from /proc once every viewer has left and before it is stopped.
serve() { # VIEWERS RAW
    local d
    d=$(free_display)
    "${pin_server[@]}" "$dorvane" -p --all-encodings --viewers=8 --speed="$speed" \
        --until="$until" ":$d" "$work/office.fbs" 2> "$work/serve.err" &
    local pid=$!
    pids+=("$pid")
    listening $((5900 + d))
    local start
    start=$(date +%s%N)
    if ! "${pin_viewers[@]}" "$tool" watch $((5900 + d)) "$1" "$2" > /dev/null; then
        echo "a viewer of $1 did not see its playback to the end" >&2
        cat "$work/serve.err" >&2
        exit 1
    fi
    local wall=$(($(date +%s%N) - start))
    sleep 1.2 # the listener reaps the playbacks that ended every half second
    local ticks
    ticks=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat")
    kill -TERM "$pid"
    wait "$pid" || true
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v w="$wall" \
        'BEGIN { printf "%.3f %.2f\n", t / hz, w / 1e9 }' > "$work/serve.out"
}
measure_viewers() {
    echo "viewers: the program on processors ${pin_server[2]:-any}, the viewers on ${pin_viewers[2]:-any}"
    for raw in 0 1; do
        kind=$([[ $raw == 1 ]] && echo "Raw alone" || echo "Tight and ZRLE")
        for _ in $(seq "$rounds"); do
            serve 1 "$raw"
            read -r one one_wall < "$work/serve.out"
            serve 8 "$raw"
            read -r eight eight_wall < "$work/serve.out"
            awk -v o="$one" -v e="$eight" -v ow="$one_wall" -v ew="$eight_wall" -v k="$kind" 'BEGIN {
                printf "viewers announcing %s: 1 viewer %.2f s CPU (%.1f s wall), 8 viewers %.2f s CPU (%.1f s wall): %.2fx\n",
                    k, o, ow, e, ew, e / o }'
        done
    done
}

if [[ $parts == *jumps* ]]; then measure_jumps; fi
if [[ $parts == *viewers* ]]; then measure_viewers; fi
