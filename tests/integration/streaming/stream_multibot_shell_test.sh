#!/usr/bin/env bash
# Three bots read one video link at once: curl gets the file byte for byte, the log names the three bots
# of the multi-bot start, and a few seconds after the read no streaming lease is left active.
# Usage: stream_multibot_shell_test.sh QV_STREAM_HARNESS
set -euo pipefail

harness=$1
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mkdir -p "$work/data" "$work/in"
head -c $((24 * 1024 * 1024)) /dev/urandom >"$work/in/film.mkv"
# Bots go back to the pool this long after a session's last range.
printf '{"STREAM_FILE_SESSION_LEASE_IDLE_SECONDS": 2}\n' >"$work/data/config.json"

"$harness" --data-root "$work/data" --port 0 --fixture --bots 3 --refresh-cache --rtt-ms 20 --cap-kib 4096 \
    --post "$work/in/film.mkv" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
link=$(sed -n 's/^link //p' "$work/harness.out" | head -n 1)
case $link in http://127.0.0.1:*) ;; *) fail "no loopback link: $link" ;; esac

curl -sS --max-time 120 -o "$work/got.mkv" "$link" || fail "curl"
cmp -s "$work/got.mkv" "$work/in/film.mkv" || fail "the body differs from the file"

start=$(grep -ho 'Avvio raw_getfile multi-bot fisso: bots=[^ ]*' "$work/harness.out" "$work/harness.err" |
    head -n 1) || fail "no multi-bot start in the log"
bots=${start#*bots=}
labels=${bots%/*}
[ "${bots##*/}" = 3 ] || fail "target not 3: $start"
IFS=, read -r -a named <<<"$labels"
[ "${#named[@]}" -eq 3 ] || fail "not three bots: $start"
[ "$(printf '%s\n' "${named[@]}" | sort -u | wc -l)" -eq 3 ] || fail "a bot named twice: $start"

# The idle release follows the last range after 2 s.
wait_no_active_streaming_lease "the read"
rows=$(sqlite3 -cmd '.timeout 5000' "$work/data/bot_access.db" \
    "SELECT COUNT(*) FROM bot_operation_leases WHERE plugin = 'streaming'")
[ "$rows" -ge 3 ] || fail "only $rows streaming leases were taken"

kill -TERM "$pid"
wait "$pid" || fail "the harness did not stop cleanly"
pid=
echo "PASS: $start; $rows streaming leases, none active"
