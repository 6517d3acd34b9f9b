#!/usr/bin/env bash
# qv-tgsim serve as a person runs it from a shell: the table on a fresh store, a post made with a second
# qv-tgsim command while it runs, read at once through the wire by the reference client, a channel made
# meanwhile found among the reference client's dialogs, and a clean stop.
# Usage: serve_shell_test.sh QV_TGSIM SIM_WIRE_CLIENT_JS   (exit 77: the reference client is not installed)
set -euo pipefail

tgsim=$1
client=$2
modules="${QV_INTEROP_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quiverly/interop}/node_modules"
if [ ! -f "$modules/telegram/package.json" ] || ! command -v node >/dev/null; then
    echo "SKIP: the reference client is not installed (scripts/install-deps installs it)"
    exit 77
fi
work=$(mktemp -d)
serve_pid=
cleanup() {
    if [ -n "$serve_pid" ]; then kill -TERM "$serve_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/serve.err" ] && tail -20 "$work/serve.err" >&2
    exit 1
}

export QUIVERLY_TELEGRAM_SIM_DIR="$work/sim"
owner=+390000000001
"$tgsim" init >/dev/null
"$tgsim" user add --phone "$owner" --first Demo --password demo >/dev/null
chat=$("$tgsim" channel add --owner "$owner" --title Film)
"$tgsim" post text "$chat" "before serving" --as "$owner" >/dev/null

"$tgsim" --json serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 1 200); do
    [ -s "$work/serve.out" ] && break
    kill -0 "$serve_pid" 2>/dev/null || fail "serve ended before printing its table"
    sleep 0.05
done
[ -s "$work/serve.out" ] || fail "serve printed no table"

# The table: five DCs on loopback, and the two settings that point a client at them.
ports=$(python3 - "$work/serve.out" "$QUIVERLY_TELEGRAM_SIM_DIR" <<'PY'
import json, os, sys
table = json.loads(open(sys.argv[1]).readline())
dcs = table["dcs"]
assert [d["dc_id"] for d in dcs] == [1, 2, 3, 4, 5], dcs
assert all(d["ip"] == "127.0.0.1" and d["port"] > 0 for d in dcs), dcs
settings = table["settings"]
expected = ",".join(f"{d['dc_id']}=127.0.0.1:{d['port']}" for d in dcs)
assert settings["QUIVERLY_MTPROTO_DC_ADDRESSES"] == expected, settings
keys = settings["QUIVERLY_MTPROTO_SERVER_KEYS"]
assert keys.startswith(sys.argv[2]) and "PUBLIC KEY" in open(keys).read(), keys
assert table["server_key"]["fingerprint"].lstrip("-").isdigit(), table["server_key"]
print(",".join(str(d["port"]) for d in dcs))
PY
) || fail "the table is not what a client needs: $(cat "$work/serve.out")"

# Another qv-tgsim command works on the same store meanwhile, and its post is on the wire at once.
"$tgsim" post text "$chat" "posted while serving" --as "$owner" >/dev/null || fail "post text while serving"
seen=$(node "$client" "$modules" "$tgsim" "$QUIVERLY_TELEGRAM_SIM_DIR" "$ports" history "$owner" demo "$chat") ||
    fail "the reference client could not read the channel"
python3 -c 'import json,sys; m=json.loads(sys.argv[1]); assert m["text"] == "posted while serving", m' "$seen" ||
    fail "the wire showed $seen"
"$tgsim" session list | grep -q . || fail "session list while serving"

# A channel made while serving, with no post yet, is in its owner's dialogs on the wire: its first message
# is the "created" service message.
empty=$("$tgsim" channel add --owner "$owner" --title Empty) || fail "channel add while serving"
seen=$(node "$client" "$modules" "$tgsim" "$QUIVERLY_TELEGRAM_SIM_DIR" "$ports" history "$owner" demo "$empty") ||
    fail "the reference client did not find the new channel among its dialogs"
python3 -c 'import json,sys; m=json.loads(sys.argv[1]); assert m["id"] == 1 and "text" not in m, m' "$seen" ||
    fail "the new channel's first message on the wire is $seen"

kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=
[ "$status" = 0 ] || fail "serve exited $status on SIGTERM"
echo "qv-tgsim serve: ok"
