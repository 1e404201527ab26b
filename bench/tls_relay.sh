#!/usr/bin/env bash
# Throughput of `dorvane -r --all-security` relaying and recording a session whose server and
# viewer both speak VeNCrypt's TLSNone (anonymous TLS on both legs), against the plain relay of
# the same session without security, in the same run; then the TLS recorder's resident memory,
# sampled from /proc while it runs. The same with X509None (certificates on both legs, made
# with certtool for the run) is shown too.
#
#   bench/tls_relay.sh [BUILD_DIR]     (default build/release, built with DORVANE_BENCH)
#
# The figures to hold: the TLS relay at no less than 0.5 times the plain relay, and its
# resident memory under 16 MB. The same TLS session straight from the server to the viewer,
# without the recorder, is shown too: the peers' own encryption bounds what any relay between
# them can reach. TLS_RELAY_SAY_CIPHER=1 makes the tool print the cipher it negotiated.
# Environment: BYTES per transfer (default 1000000000), RUNS (default 3). The recordings go to
# /dev/null: the figure is the relay's, not the disk's.
set -euo pipefail

build=${1:-build/release}
dorvane=$build/dorvane
tool=$build/bench/tls_relay_tool
bytes=${BYTES:-1000000000}
runs=${RUNS:-3}

for program in "$dorvane" "$tool" certtool; do
    if ! command -v "$program" > /dev/null; then
        echo "missing $program: build with -DDORVANE_BENCH=ON first" >&2
        exit 1
    fi
done

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
}
trap cleanup EXIT

listening() { ss -ltnH "sport = :$1" | grep -q .; }
in_use() { ss -tanH "sport = :$1" | grep -q .; }
free_port() {
    local p
    while :; do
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

largest_rss=0
# One transfer through the recorder; prints "BYTES SECONDS" as the viewer measured it and keeps
# the recorder's largest VmRSS in largest_rss.
through_dorvane() { # plain|tls
    local sp rp extra=()
    sp=$(free_port)
    rp=$(free_port)
    [[ $1 == tls ]] && extra=(--all-security)
    [[ $1 == x509 ]] && extra=(--all-security "--x509-ca=$certs/ca.pem" "--x509-cert=$certs/cert.pem"
        "--x509-key=$certs/cert.key")
    "$tool" server "$sp" "$bytes" "$1" &
    local server=$!
    pids+=("$server")
    wait_listening "$sp"
    "$dorvane" -r ":$((rp - 5900))" --server=127.0.0.1:$((sp - 5900)) "${extra[@]}" /dev/null \
        2> /dev/null &
    local relay=$!
    pids+=("$relay")
    wait_listening "$rp"
    "$tool" client "$rp" "$1" > "$work_file" &
    local client=$!
    largest_rss=0
    while kill -0 "$relay" 2> /dev/null; do
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$relay/status" 2> /dev/null || true)
        if [[ -n $rss ]] && ((rss > largest_rss)); then largest_rss=$rss; fi
        sleep 0.2
    done
    wait "$client" "$server"
    cat "$work_file"
}

work_file=$(mktemp)
certs=$(mktemp -d)
trap 'cleanup; rm -f "$work_file"; rm -rf "$certs"' EXIT
# A CA and a certificate for 127.0.0.1, the server's and the recorder's.
printf 'cn = "bench CA"\nca\ncert_signing_key\nexpiration_days = 2\n' > "$certs/ca.tmpl"
printf 'cn = "bench"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nexpiration_days = 2\n' \
    > "$certs/cert.tmpl"
{
    certtool --generate-privkey --key-type=ecdsa --outfile "$certs/ca.key"
    certtool --generate-self-signed --load-privkey "$certs/ca.key" --template "$certs/ca.tmpl" \
        --outfile "$certs/ca.pem"
    certtool --generate-privkey --key-type=ecdsa --outfile "$certs/cert.key"
    certtool --generate-certificate --load-privkey "$certs/cert.key" \
        --load-ca-certificate "$certs/ca.pem" --load-ca-privkey "$certs/ca.key" \
        --template "$certs/cert.tmpl" --outfile "$certs/cert.pem"
} > /dev/null 2>&1
export TLS_RELAY_CERT=$certs/cert.pem TLS_RELAY_KEY=$certs/cert.key

# The same session without the recorder.
direct() { # plain|tls
    local sp
    sp=$(free_port)
    "$tool" server "$sp" "$bytes" "$1" &
    local server=$!
    pids+=("$server")
    wait_listening "$sp"
    "$tool" client "$sp" "$1"
    wait "$server"
}

rate() { # through_dorvane|direct plain|tls: MB/s of one transfer
    local got seconds
    read -r got seconds < <("$1" "$2")
    if ((got != bytes)); then
        echo "the viewer got $got bytes of $bytes" >&2
        exit 1
    fi
    echo "scale=1; $got / $seconds / 1000000" | bc -l
}

median() { printf "%s\n" "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

plain=() tls=() straight=() x509=() x509_straight=() tls_rss=0
for _ in $(seq "$runs"); do
    plain+=("$(rate through_dorvane plain)")
    tls+=("$(rate through_dorvane tls)")
    straight+=("$(rate direct tls)")
    x509+=("$(rate through_dorvane x509)")
    x509_straight+=("$(rate direct x509)")
    # rate runs in a subshell: sample the TLS recorder's memory in a run of its own below.
done
through_dorvane tls > /dev/null
tls_rss=$largest_rss
p=$(median "${plain[@]}")
t=$(median "${tls[@]}")
d=$(median "${straight[@]}")
x=$(median "${x509[@]}")
xd=$(median "${x509_straight[@]}")
# The cipher the peers agree on between themselves, and the one of the recorder's legs (the
# recorder's priorities decide there).
peer_cipher() { # tls|x509
    local sp
    sp=$(free_port)
    TLS_RELAY_SAY_CIPHER=1 "$tool" server "$sp" 1000 "$1" 2> /dev/null &
    wait_listening "$sp"
    TLS_RELAY_SAY_CIPHER=1 "$tool" client "$sp" "$1" 2>&1 > /dev/null
    wait
}
leg_cipher() { # tls|x509
    local sp rp extra=(--all-security)
    sp=$(free_port)
    rp=$(free_port)
    [[ $1 == x509 ]] && extra+=("--x509-ca=$certs/ca.pem" "--x509-cert=$certs/cert.pem"
        "--x509-key=$certs/cert.key")
    "$tool" server "$sp" 1000 "$1" &
    wait_listening "$sp"
    "$dorvane" -r ":$((rp - 5900))" --server=127.0.0.1:$((sp - 5900)) "${extra[@]}" /dev/null \
        2> /dev/null &
    wait_listening "$rp"
    TLS_RELAY_SAY_CIPHER=1 "$tool" client "$rp" "$1" 2>&1 > /dev/null
    wait
}
echo "loopback session of $bytes bytes after an RFB 3.8 handshake, median of $runs;" \
    "TLSNone: $(peer_cipher tls) between the peers, $(leg_cipher tls) on the recorder's legs" \
    "(anonymous ECDH has CBC suites only); X509None: $(peer_cipher x509) between the peers," \
    "$(leg_cipher x509) on the recorder's legs"
printf "%-46s %8s MB/s   (runs: %s)\n" "plain relay (no security):" "$p" "${plain[*]}"
printf "%-46s %8s MB/s   (runs: %s)\n" "--all-security, TLSNone on both legs:" "$t" "${tls[*]}"
printf "%-46s %8s MB/s   (runs: %s)\n" "the same TLS session without the recorder:" "$d" \
    "${straight[*]}"
printf "TLS / plain: %.2f (to hold: 0.50 or more)\n" "$(echo "scale=4; $t / $p" | bc -l)"
printf "TLS through the recorder / TLS without it: %.2f\n" "$(echo "scale=4; $t / $d" | bc -l)"
printf "%-46s %8s MB/s   (runs: %s)\n" "--all-security, X509None on both legs:" "$x" "${x509[*]}"
printf "%-46s %8s MB/s   (runs: %s)\n" "the same X.509 session without the recorder:" "$xd" \
    "${x509_straight[*]}"
printf "X.509 / plain: %.2f; through the recorder / without it: %.2f\n" \
    "$(echo "scale=4; $x / $p" | bc -l)" "$(echo "scale=4; $x / $xd" | bc -l)"
echo "TLS recorder's largest VmRSS: $tls_rss kB (to hold: under 16384)"
