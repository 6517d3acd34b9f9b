#!/usr/bin/env bash
# One bad bot among three and a crowd of half-sent requests, from outside: two ffmpeg players of one film
# finish in time while a bot of their sessions answers every read with a 30 s flood wait (set through
# qv-tgsim faults on the harness's store); sixteen ranges of a document group are all 206 within 10 s
# while a bot stalls; and 4096 connections that each send one byte leave a player without a 503.
# Usage: stream_faults_shell_test.sh QV_STREAM_HARNESS QV_TGSIM
set -euo pipefail

harness=$1
tgsim=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mib=$((1024 * 1024))
mkdir -p "$work/data" "$work/in" "$work/got"
# A film a player can read in real time: 45 s of small frames.
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 45 -c:v mpeg4 -q:v 4 \
    "$work/in/film.mkv" || fail "ffmpeg could not make the film"
head -c $((24 * mib)) /dev/urandom >"$work/in/backup.zip"
printf '{"STREAM_FILE_SESSION_LEASE_IDLE_SECONDS": 2}\n' >"$work/data/config.json"

"$harness" --data-root "$work/data" --port 0 --fixture --bots 3 --refresh-cache --register-bots \
    --rtt-ms 20 --cap-kib 4096 --post "$work/in/film.mkv" --post-parts 3 "$work/in/backup.zip" \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 2
mapfile -t links < <(sed -n 's/^link //p' "$work/harness.out")
film=${links[0]}
group=${links[1]}
sim() { "$tgsim" --store "$work/data/telegram-sim" "$@"; }

# Two players while one bot floods 30 s on every read.
sim faults add --account @harness1_bot --method upload.getFile --action flood:30 --times -1 >/dev/null ||
    fail "fault add"
started=$(date +%s)
players=()
for i in 1 2; do
    ffmpeg -nostdin -loglevel error -re -i "$film" -t 40 -f null - 2>"$work/got/player$i.err" &
    players+=($!)
done
for p in "${players[@]}"; do
    wait "$p" || fail "a player failed: $(cat "$work"/got/player*.err)"
done
took=$(($(date +%s) - started))
[ "$took" -le 45 ] || fail "two 40 s players took ${took}s beside a flooding bot"
grep -q 'raw_getfile_floodwait client=@harness1_bot' "$work/harness.out" "$work/harness.err" ||
    fail "the flood never reached the bot"
sim faults clear >/dev/null

# Sixteen ranges of the document group at once while a bot stalls.
sim faults add --account @harness2_bot --method upload.getFile --action stall --times -1 >/dev/null ||
    fail "fault add"
curls=()
for i in $(seq 0 15); do
    start=$((i * 3 * mib / 2))
    curl -sS --max-time 10 -r "$start-$((start + mib - 1))" -o "$work/got/range$i" -w '%{http_code}\n' \
        "$group" >"$work/got/range$i.code" &
    curls+=($!)
done
for c in "${curls[@]}"; do
    wait "$c" || fail "a range took more than 10 s beside a stalled bot"
done
for i in $(seq 0 15); do
    start=$((i * 3 * mib / 2))
    [ "$(cat "$work/got/range$i.code")" = 206 ] || fail "range $i: $(cat "$work/got/range$i.code")"
    cmp -s -i "0:$start" -n "$mib" "$work/got/range$i" "$work/in/backup.zip" ||
        fail "range $i differs from the group's bytes"
done
# The stalled read is given up on its own bound, which may end after the ranges were served elsewhere.
stalled=
for _ in $(seq 300); do
    if grep -Eq 'non arrivato entro .*harness2_bot|harness2_bot.*(primo byte|non arrivato)' \
        "$work/harness.out" "$work/harness.err"; then
        stalled=1
        break
    fi
    sleep 0.1
done
[ -n "$stalled" ] || fail "the stall never reached the bot"
sim faults clear >/dev/null

# 4096 one-byte connections from this address while a player reads ranges of the film.
port=${film#http://127.0.0.1:}
port=${port%%/*}
ulimit -n 16384 2>/dev/null || true
python3 - "$port" >"$work/got/loris.out" 2>&1 <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
held = []
for _ in range(4096):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        s.send(b"G")
    except OSError:
        pass
    held.append(s)
print("sent", len(held), flush=True)
time.sleep(20)
EOF
loris=$!
for _ in $(seq 100); do
    grep -q '^sent' "$work/got/loris.out" && break
    sleep 0.1
done
size=$(stat -c %s "$work/in/film.mkv")
for i in $(seq 0 19); do
    start=$((i * size / 20))
    code=$(curl -sS --max-time 10 -r "$start-$((start + 65535))" -o /dev/null -w '%{http_code}' "$film") ||
        fail "the player's range $i failed beside the half-sent heads"
    [ "$code" = 206 ] || fail "the player's range $i got $code beside the half-sent heads"
done
kill "$loris" 2>/dev/null || true
wait "$loris" 2>/dev/null || true

stop_harness
echo "PASS: players in ${took}s beside a flooding bot, 16 group ranges beside a stalled bot, no 503 beside 4096 half-sent heads"
