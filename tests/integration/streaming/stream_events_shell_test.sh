#!/usr/bin/env bash
# The stream events the server page shows, through the real server of the harness (--events-log): a player's
# range read, a read of the WebDAV share and a read of the FUSE bridge each give started, progress and
# stopped for one stream id, with the client's agent and the source's marker.
# Usage: stream_events_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

password='events-pass-3'
data="$work/data"
events="$work/events.jsonl"
mkdir -p "$data" "$work/in"
head -c 3145728 /dev/urandom >"$work/in/film.mkv"

"$harness" --data-root "$data" --port 0 --fixture --bots 2 --register-bots --post "$work/in/film.mkv" \
    --webdav Film=/Film --events-log "$events" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
wait_for_webdav_url
base=${url%/webdav/}
link=$(sed -n 's/^link //p' "$work/harness.out" | head -n 1)
[ -n "$link" ] || fail "no link"

# the events of the stream whose started line has this agent suffix: "started progress stopped" when whole.
kinds_of() {
    local id
    id=$(jq -r --arg a "$1" 'select(.event == "started" and (.agent | endswith($a))) | .stream_id' "$events" | head -n 1)
    [ -n "$id" ] || { echo "none"; return; }
    jq -r --argjson id "$id" 'select(.stream_id == $id) | .event' "$events" | awk '!seen[$0]++' | grep -v metadata | tr '\n' ' '
}
wait_for_stop() {
    for _ in $(seq 100); do
        [ "$(kinds_of "$1")" = "started progress stopped " ] && return 0
        sleep 0.1
    done
    fail "events for agent $1: $(kinds_of "$1"); $(tail -n 5 "$events" 2>/dev/null)"
}

# A player's range read.
curl -sS --max-time 60 -o /dev/null -A "VLC/3.0.18" -H "Range: bytes=0-1023" "$link" || fail "range read"
wait_for_stop "VLC/3.0.18"
grep -q '"event":"started".*"agent":"VLC/3.0.18",' "$events" || fail "the agent is not the player's: $(grep started "$events")"

# A read of the WebDAV share: its stream ends about 4 s after the read.
export QUIVERLY_DATA_DIR="$data"
printf '%s\n' "$password" | "$qvctl" webdav password >/dev/null || fail "qvctl webdav password"
sleep 2.5 # the share reads its settings at most every 2 s
curl -sS --max-time 60 -o /dev/null -u "quiverly:$password" -A "rclone/v1.60" "${url}Film/film.mkv" || fail "webdav read"
read_done=$(date +%s.%N)
wait_for_stop "[Quiverly-WebDAV]"
stopped_after=$(echo "$(date +%s.%N) - $read_done" | bc)
echo "webdav stream stopped ${stopped_after}s after the read"
awk -v s="$stopped_after" 'BEGIN { exit !(s >= 3.0) }' || fail "the WebDAV stream stopped before its 4 s linger"

# A loopback read of the FUSE bridge with its token.
token=$(cat "$data/plugin/server/fuse/bridge.token")
read -r message channel < <(sed -n "s/^posted \([^ ]*\) \([^ ]*\) 3145728 .*/\1 \2/p" "$work/harness.out" | head -n 1)
curl -sS --max-time 60 -o /dev/null -H "X-Quiverly-Fuse-Token: $token" -A Quiverly-FUSE/1.0 -r 0-65535 \
    "$base/__quiverly_fuse__/file/$channel/$message?name=film.mkv&size=3145728" || fail "bridge read"
wait_for_stop "[Quiverly-FUSE]"

stop_harness
echo "ok"
