#!/usr/bin/env bash
# qvctl server and qvctl blacklist against the harness's real server: the URL rule, settings saved as the
# Server page saves them (also by eight writers at once, three of them killed), the connection test through
# the public URL, and a ban of one address and agent that the stream routes honour until it is lifted.
# Usage: server_tools_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

data="$work/data"
mkdir -p "$data" "$work/in"
head -c 1048576 /dev/urandom >"$work/in/film.mkv"

[ "$("$qvctl" server url "https://192.168.1.10" 8083)" = "https://192.168.1.10:8083" ] || fail "url with a scheme"
[ "$("$qvctl" server url "::1" 8083)" = "http://::1" ] || fail "url of a bare IPv6 address"

"$harness" --data-root "$data" --port 0 --fixture --bots 2 --register-bots --post "$work/in/film.mkv" \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
link=$(sed -n 's/^link //p' "$work/harness.out" | head -n 1)
base=${link%/*}
export QUIVERLY_DATA_DIR="$data"

"$qvctl" server test --base "$base" >"$work/test.out" || fail "server test: $(cat "$work/test.out")"
grep -q "^Connessione effettuata." "$work/test.out" || fail "server test: $(cat "$work/test.out")"
grep -q "Dati ricevuti: 65536 byte" "$work/test.out" || fail "server test bytes: $(cat "$work/test.out")"

# A permanent ban of one pair: that pair is refused, another agent is served; the delete lifts it. The
# client comes through a proxy (this machine's own players are never refused), so its address is the socket's.
code() { curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H "X-Forwarded-For: 203.0.113.7" -A "$1" -r 0-1023 "$link"; }
"$qvctl" blacklist add 127.0.0.1 "VLC/3.0.18" --permanent >/dev/null || fail "blacklist add"
# The routes answer a banned pair with the ban video (none in this data root), never the film's range.
refused=$(code "VLC/3.0.18")
[ "$refused" != 206 ] || fail "the banned pair is served"
echo "banned pair: $refused"
[ "$(code "mpv/0.35")" = 206 ] || fail "another agent is refused"
id=$("$qvctl" blacklist list --json | jq -r '.[0].id')
"$qvctl" blacklist delete "$id" >/dev/null || fail "blacklist delete"
[ "$(code "VLC/3.0.18")" = 206 ] || fail "the lifted ban still refuses"

# A one-minute ban is cleared once it has ended (its end moved a minute back stands for the wait).
"$qvctl" blacklist add 10.0.0.5 "Kodi/20" --minutes 1 >/dev/null || fail "blacklist add --minutes"
"$qvctl" blacklist clear-expired >/dev/null
[ "$("$qvctl" blacklist list --json | jq length)" = 1 ] || fail "a running ban was cleared"
sqlite3 -cmd '.timeout 5000' "$data/database.db" \
    "UPDATE blacklist SET ban_end = strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', '-1 minute')"
"$qvctl" blacklist list --json | jq -e '.[0].expired' >/dev/null || fail "an ended ban is not listed as expired"
"$qvctl" blacklist clear-expired >/dev/null
[ "$("$qvctl" blacklist list --json | jq length)" = 0 ] || fail "the ended ban stays"
stop_harness

# Settings as the page saves them; eight writers at once, three killed: one whole write survives.
"$qvctl" server settings set --address 192.168.1.10 --port 8090 --bind 0.0.0.0 2>"$work/warn" >/dev/null ||
    fail "settings set"
grep -q "qualsiasi dispositivo della rete" "$work/warn" || fail "no warning for a bind beyond this machine"
"$qvctl" server settings --json | jq -e '.SERVER_PUBLIC_STREAM_BASE_URL == "http://192.168.1.10:8090"' >/dev/null ||
    fail "the public base is not recomposed"
writers=()
for n in 9001 9002 9003 9004 9005 9006 9007 9008; do
    "$qvctl" server settings set --port "$n" --bind-port "$n" >/dev/null 2>&1 &
    writers+=($!)
done
kill -9 "${writers[1]}" "${writers[4]}" "${writers[6]}" 2>/dev/null || true
for w in "${writers[@]}"; do wait "$w" 2>/dev/null || true; done
jq -e . "$data/config.json" >/dev/null || fail "the settings document does not parse"
port=$(jq -r '.SERVER_PORT' "$data/config.json")
jq -e --argjson p "$port" '.SERVER_BIND_PORT == $p and .SERVER_PUBLIC_STREAM_BASE_URL == ("http://192.168.1.10:" + ($p | tostring))
    and .SERVER_ADDRESS == "192.168.1.10" and .SERVER_BIND_ADDRESS == "0.0.0.0"' "$data/config.json" >/dev/null ||
    fail "the six keys are not those of one write: $(jq -c '{SERVER_ADDRESS, SERVER_PORT, SERVER_BIND_ADDRESS, SERVER_BIND_PORT, SERVER_PUBLIC_STREAM_BASE_URL}' "$data/config.json")"
echo "ok"
