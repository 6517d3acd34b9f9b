#!/usr/bin/env bash
# The streaming server records plays into the bot database as the application does: a film posted into
# /Film by qv-stream-harness --bot-stats, made a library item and a monitored bot folder with qvctl, then
# signed and unsigned range requests, a kill -9 in the middle of a play, and qvctl's own watch records.
# Usage: bot_stream_stats_shell_test.sh QVCTL QV_STREAM_HARNESS
set -euo pipefail

qvctl=$1
harness=$2
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_TELEGRAM_SIM_DIR="$QUIVERLY_DATA_DIR/telegram-sim"
mkdir -p "$QUIVERLY_DATA_DIR"
bdb="$QUIVERLY_DATA_DIR/plugin/bot/bot_manager.db"
# The harness may still be writing its last play: wait for its lock rather than fail on it.
b() { sqlite3 -cmd ".timeout 10000" "$bdb" "$1"; }
ctl() { # name args...
    local name=$1
    shift
    timeout 60 "$qvctl" --json "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
json() { python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print($2)" "$work/out/$1.out"; }

head -c 300000 /dev/urandom >"$work/Film (2020).mkv"
"$harness" --data-root "$QUIVERLY_DATA_DIR" --port 0 --fixture --bot-stats --stream-token 4242 \
    --post "$work/Film (2020).mkv=/Film" >"$work/out/harness.out" 2>"$work/out/harness.err" &
hpid=$!
pids+=("$hpid")
for _ in $(seq 1 600); do
    grep -q '^link ' "$work/out/harness.out" 2>/dev/null && break
    kill -0 "$hpid" 2>/dev/null || fail "the harness ended before listening"
    sleep 0.1
done
grep -q '^link ' "$work/out/harness.out" || fail "the harness prints its link"
port=$(sed -n 's|^listening http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/out/harness.out")
read -r _ message channel token < <(grep '^token ' "$work/out/harness.out")
folder=$(awk '$1 == "folder" && $3 == "/Film" {print $2}' "$work/out/harness.out")
[ -n "$port" ] && [ -n "$token" ] && [ -n "$folder" ] || fail "port, token and /Film are printed"

ctl add media library add --name Film --type movie --folder "$folder" || fail "library add"
ctl scan media scan --library "$(json add 'd["id"]')" || fail "media scan"
ctl tree botdb tree add "$folder" --name Film --type movie || fail "botdb tree add"

play() { # extra query text
    curl -s -o /dev/null -w '%{http_code}' -H 'Range: bytes=0-99999' \
        "http://127.0.0.1:$port/$message?chid=$channel$1"
}
for _ in 1 2 3; do
    [ "$(play "&st=$token")" = 206 ] || fail "a signed range request is served"
done
[ "$(play "")" = 206 ] || fail "an unsigned range request is served"
# Each play's writes run on the server's workers after its bytes went out, the stream count before the
# history entry, and the plays' writes in any order: wait for all of them, bounded in real time.
written() {
    [ "$(b "SELECT COUNT(*) || '|' || COALESCE(SUM(streams), 0) FROM bot_stream_user_stats")" = "2|4" ] &&
        [ "$(b "SELECT COUNT(*) FROM bot_watch_history WHERE user_id = 4242")" != 0 ]
}
deadline=$((SECONDS + 120))
until written; do
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
done
[ "$(b "SELECT streams FROM bot_stream_user_stats WHERE user_id = 4242")" = 3 ] || fail "three streams for 4242"
[ "$(b "SELECT COUNT(*) FROM bot_stream_user_stats WHERE user_id < 0 AND user_name = 'Stream anonimo 127.0.0.1'")" = 1 ] ||
    fail "the unsigned play is an anonymous viewer"
[ "$(b "SELECT COUNT(*) || '|' || MAX(play_count) || '|' || MAX(last_source) FROM bot_watch_history WHERE user_id = 4242")" = "1|1|http_stream" ] ||
    fail "one history row, played once, by the streaming server"
b "SELECT media_key FROM bot_watch_history" | grep -q '^movie:' || fail "the history keys the film"

# A fourth play cut short by kill -9: the database stays whole and the play is debounced.
curl -s -o /dev/null --limit-rate 20k -H 'Range: bytes=0-299999' \
    "http://127.0.0.1:$port/$message?chid=$channel&st=$token" &
cpid=$!
pids+=("$cpid")
sleep 1
kill -9 "$hpid"
wait "$hpid" 2>/dev/null || true
wait "$cpid" 2>/dev/null || true
[ "$(b "PRAGMA integrity_check")" = ok ] || fail "integrity_check after kill -9"
[ "$(b "SELECT COUNT(*) || '|' || MAX(play_count) FROM bot_watch_history")" = "1|1" ] || fail "still one history row"

# The same descriptor from qvctl within 90 s is a repeat; 100 s later it counts.
ctl describe botdb describe file "$message" "$channel" || fail "describe file"
descriptor=$(cat "$work/out/describe.out")
ctl again botdb watch descriptor 4242 "$descriptor" --source qvctl || fail "watch descriptor"
[ "$(json again 'd["play_count"]')" = 1 ] || fail "a repeat within 90 s keeps play_count 1"
later=$(date -u -d '+100 seconds' +%Y-%m-%dT%H:%M:%S)
ctl later botdb watch descriptor 4242 "$descriptor" --at "$later" || fail "watch descriptor --at"
[ "$(json later 'd["play_count"]')" = 2 ] || fail "100 s later play_count is 2"

ctl day botdb stats day || fail "stats day"
[ "$(json day 'd["day"]')" = "$(date -u +%F)" ] || fail "the counter's day is the UTC date"
echo "bot stream statistics: ok"
