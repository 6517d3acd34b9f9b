#!/usr/bin/env bash
# A watched folder's channel where no configured bot is an admin yet: the run makes its candidate bots
# admins of that channel, named by their @username, and the files go up each once.
# Usage: upload_candidates_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
login_account "$phone"
# The first bot added is the primary one, left to the end users; none is an admin of the channel.
for name in main_bot b1_bot b2_bot; do
    token=$("$tgsim" bot add --owner "$phone" --username "$name")
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done

mkdir -p "$work/watched"
for i in 1 2 3; do
    head -c 100000 /dev/urandom >"$work/watched/f$i.bin"
done
id=$("$qvctl" upload folder add --folder "$work/watched" --channel "$channel")
"$qvctl" upload run --phone "$phone" --id "$id" >"$work/out/run.out" 2>"$work/out/run.err" || fail "upload run"
grep -q -F "Bot @b1_bot nominato admin nel canale" "$work/out/run.err" ||
    fail "no candidate bot was made an admin: $(grep -F 'candidato' "$work/out/run.err" || true)"
"$tgsim" --json admin list "$channel" >"$work/out/admins.json" 2>"$work/out/admins.err" || fail "admins"
grep -q '"@b1_bot"' "$work/out/admins.json" || fail "@b1_bot is not an admin of the channel: $(cat "$work/out/admins.json")"
grep -q '"@main_bot"' "$work/out/admins.json" && fail "the primary bot was made an upload admin"
for i in 1 2 3; do
    count=$("$tgsim" --json messages "$channel" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; print(sum(1 for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("name") == sys.argv[1]))' "f$i.bin")
    [ "$count" = 1 ] || fail "f$i.bin is in the channel $count times"
done
echo "ok"
