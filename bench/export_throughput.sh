#!/usr/bin/env bash
# Whole-process throughput of the export on an idle recording (output-bound: one update, then
# a long pause that becomes a burst of identical frames), against a plain program writing the
# same bytes to the same sink. Also the export's peak memory and its write calls per frame.
#
#   bench/export_throughput.sh [BUILD_DIR]     (default build/release, built with DORVANE_BENCH)
#
# Environment: WIDTH, HEIGHT (default 1920 x 1080), SECONDS_IDLE (default 60), RUNS (default 3).
set -euo pipefail

build=${1:-build/release}
dorvane=$build/dorvane
tool=$build/bench/export_throughput_tool
width=${WIDTH:-1920}
height=${HEIGHT:-1080}
idle_ms=$(( ${SECONDS_IDLE:-60} * 1000 ))
runs=${RUNS:-3}

for program in "$dorvane" "$tool"; do
    if [[ ! -x $program ]]; then
        echo "missing $program: build with -DDORVANE_BENCH=ON first" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recording=$work/idle.fbs
"$tool" recording "$recording" "$width" "$height" "$idle_ms"

# pal: frame k is due while k * 40 ms lies strictly before the closing block.
frames=$(( (idle_ms - 1) / 40 ))
frame_bytes=$(( ${#width} + ${#height} + 9 + width * height * 3 ))
total=$(( frames * frame_bytes ))

seconds() { # best wall time of $runs runs of the command, output piped through cat
    local best=
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s%N)
        "$@" | cat > /dev/null
        end=$(date +%s%N)
        if [[ -z $best ]] || (( end - start < best )); then best=$(( end - start )); fi
    done
    awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

got=$("$dorvane" -x --framerate=pal "$recording" | wc -c)
if (( got != total )); then
    echo "export wrote $got bytes, expected $total" >&2
    exit 1
fi

export_s=$(seconds "$dorvane" -x --framerate=pal "$recording")
plain_s=$(seconds "$tool" frames "$width" "$height" "$frames")

mb() { awk -v bytes="$total" -v s="$1" 'BEGIN { printf "%.0f", bytes / s / 1e6 }'; }
echo "idle recording: ${width}x${height}, ${frames} frames, ${total} bytes into a pipe"
echo "dorvane -x:   ${export_s} s  ($(mb "$export_s") MB/s)"
echo "plain writer: ${plain_s} s  ($(mb "$plain_s") MB/s)"
echo "ratio (export throughput / plain): $(awk -v a="$plain_s" -v b="$export_s" 'BEGIN { printf "%.3f", a / b }')"

if [[ -x /usr/bin/time ]]; then
    peak_kb=$( { /usr/bin/time -f "%M" "$dorvane" -x --framerate=pal "$recording" > /dev/null; } 2>&1 )
    echo "peak resident memory: ${peak_kb} kB (picture $(( width * height * 3 / 1024 )) kB," \
        "recording $(( $(stat -c %s "$recording") / 1024 )) kB)"
fi

if command -v strace > /dev/null; then
    calls=$(strace -f -e trace=write -o "$work/trace" "$dorvane" -x --framerate=pal "$recording" \
        | cat > /dev/null; grep -c 'write(1,' "$work/trace")
    echo "write calls on standard output: $calls for $frames frames"
fi
