#!/usr/bin/env bash
# Several players on three bots at once: four whole-file downloads started together all equal their files,
# sixteen simultaneous 1 MiB ranges of a three-part group are all 206 and byte-equal, nothing is refused or
# fails on the server, and a few seconds after the last read no streaming lease is left active.
# Usage: stream_sharing_shell_test.sh QV_STREAM_HARNESS
set -euo pipefail

harness=$1
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mib=$((1024 * 1024))
mkdir -p "$work/data" "$work/in" "$work/got"
for i in 1 2 3 4; do
    head -c $((40 * mib)) /dev/urandom >"$work/in/file$i.bin"
done
head -c $((24 * mib)) /dev/urandom >"$work/in/group.mkv"
printf '{"STREAM_FILE_SESSION_LEASE_IDLE_SECONDS": 2}\n' >"$work/data/config.json"

"$harness" --data-root "$work/data" --port 0 --fixture --bots 3 --refresh-cache --rtt-ms 20 --cap-kib 4096 \
    --post "$work/in/file1.bin" --post "$work/in/file2.bin" --post "$work/in/file3.bin" \
    --post "$work/in/file4.bin" --post-parts 3 "$work/in/group.mkv" \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 5
mapfile -t links < <(sed -n 's/^link //p' "$work/harness.out")
[ "${#links[@]}" -eq 5 ] || fail "expected five links"
for link in "${links[@]}"; do
    case $link in http://127.0.0.1:*) ;; *) fail "link off loopback: $link" ;; esac
done

# Four downloads at once on three bots.
curls=()
for i in 1 2 3 4; do
    curl -sS --max-time 240 -o "$work/got/file$i.bin" -w '%{http_code}\n' "${links[$((i - 1))]}" \
        >"$work/got/file$i.code" &
    curls+=($!)
done
for c in "${curls[@]}"; do
    wait "$c" || fail "a download failed"
done
for i in 1 2 3 4; do
    [ "$(cat "$work/got/file$i.code")" = 200 ] || fail "download $i: $(cat "$work/got/file$i.code")"
    cmp -s "$work/got/file$i.bin" "$work/in/file$i.bin" || fail "download $i differs from its file"
done

# Sixteen 1 MiB ranges of the group at once, some across its parts' boundaries.
curls=()
for i in $(seq 0 15); do
    start=$((i * 3 * mib / 2))
    curl -sS --max-time 120 -r "$start-$((start + mib - 1))" -o "$work/got/range$i" -w '%{http_code}\n' \
        "${links[4]}" >"$work/got/range$i.code" &
    curls+=($!)
done
for c in "${curls[@]}"; do
    wait "$c" || fail "a range failed"
done
for i in $(seq 0 15); do
    start=$((i * 3 * mib / 2))
    [ "$(cat "$work/got/range$i.code")" = 206 ] || fail "range $i: $(cat "$work/got/range$i.code")"
    [ "$(stat -c %s "$work/got/range$i")" -eq "$mib" ] || fail "range $i is not 1 MiB"
    cmp -s -i "0:$start" -n "$mib" "$work/got/range$i" "$work/in/group.mkv" ||
        fail "range $i differs from the group's bytes"
done

# Nothing answered 500 or 503 on the way.
if grep -E 'Errore in /(stream|multi)|rinviato' "$work/harness.out" "$work/harness.err"; then
    fail "the server refused or failed a request"
fi

# The idle release follows the last range after 2 s.
wait_no_active_streaming_lease "the reads"

stop_harness
echo "PASS: four downloads and sixteen group ranges on three bots, no lease left active"
