#!/usr/bin/env bash
# Remakes examples/sample.fbs: a recording made by dorvane's own recorder, between TigerVNC's
# viewer and TigerVNC's Xvnc, of a small desktop with a few X clients drawing and a resize
# half-way. The viewer negotiates what it always does (Tight, ZRLE, cursor shapes, desktop
# resizes), so the file needs --all-encodings to export.
#
# Needs: tigervnc-standalone-server tigervnc-viewer xvfb x11-apps x11-xserver-utils xterm xdotool,
# and a built dorvane (default build/release/dorvane, or DORVANE=path).
set -euo pipefail
cd "$(dirname "$0")/.."
dorvane=${DORVANE:-build/release/dorvane}
out=${1:-examples/sample.fbs}
# Displays unlikely to be in use: the desktop, the viewer's own X server, the recorder.
desk=${DESK:-71}
view=$((desk + 1))
rec=$((desk + 2))

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

Xvnc ":$desk" -geometry 480x300 -depth 24 -SecurityTypes None -localhost -AlwaysShared \
    -desktop "dorvane sample" -SendCutText=0 -AcceptCutText=0 -SetPrimary=0 \
    -rfbport $((5900 + desk)) >/dev/null 2>&1 &
pids+=($!)
Xvfb ":$view" -screen 0 800x600x24 >/dev/null 2>&1 &
pids+=($!)
for d in "$desk" "$view"; do
    for _ in $(seq 50); do xdpyinfo -display ":$d" >/dev/null 2>&1 && break; sleep 0.1; done
done

export DISPLAY=":$desk"
xsetroot -solid '#2e5c8a' -cursor_name left_ptr
xclock -digital -update 1 -strftime '%H:%M:%S' -geometry +10+10 &
pids+=($!)
xeyes -geometry 140x100+320+10 &
pids+=($!)
xlogo -geometry 110x110+20+120 &
pids+=($!)
xterm -geometry 34x7+170+150 -e sh -c 'for i in $(seq 1 40); do echo "frame $i  $(date +%T)"; sleep 0.25; done; sleep 30' &
pids+=($!)
sleep 1

"$dorvane" -r ":$rec" --server="localhost:$desk" "$out" &
recorder=$!
pids+=($recorder)
sleep 0.5
DISPLAY=":$view" xtigervncviewer -Shared -geometry +0+0 "localhost:$rec" >/dev/null 2>&1 &
viewer=$!
pids+=($viewer)

sleep 1
# A click through the viewer, on the bare desktop, makes the server send the pointer's shape;
# then the pointer moves on the desktop itself, so that the server sends every position (and
# the eyes follow it).
DISPLAY=":$view" xdotool mousemove 240 285 click 1 >/dev/null 2>&1 || true
move() { xdotool mousemove "$1" "$2" >/dev/null 2>&1 || true; }
for p in "150 100" "250 60" "380 70"; do move $p; sleep 1; done
# A resize, which the viewer follows.
xrandr --fb 560x340 >/dev/null 2>&1 || true
xeyes -geometry 120x90+420+220 &
pids+=($!)
for p in "470 200" "480 300" "300 260" "200 120"; do move $p; sleep 1; done

kill "$viewer"
wait "$recorder" || true
ls -l "$out"
