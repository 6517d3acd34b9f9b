#!/usr/bin/env bash
# Files sent from a shell through the channel's upload bots over a simulated store: the account and three
# bots, admins of one channel (and the primary bot, which never uploads). The bots are listed without
# candidates; six files go up while the first bot meets a flood wait, each once, the flood recorded and no
# lease or session file left behind; a file above the bots' limit fails at once and sends nothing.
# Usage: upload_bots_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
mib=$((1024 * 1024))

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
login_account "$phone"
# The first bot added is the primary one, left to the end users.
for name in main_bot b1_bot b2_bot b3_bot; do
    token=$("$tgsim" bot add --owner "$phone" --username "$name")
    "$tgsim" admin set "$channel" "@$name" --rights post,edit,delete >/dev/null
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect.out" 2>"$work/out/detect.err" ||
    fail "bot detect"

# Names of the channel's documents, one a line.
documents() {
    "$tgsim" --json messages "$channel" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; [print(m["media"]["name"]) for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]'
}

"$qvctl" upload bots --channel "$channel" >"$work/out/bots.out" 2>"$work/out/bots.err" || fail "upload bots"
[ "$(wc -l <"$work/out/bots.out")" = 3 ] || fail "three upload bots: $(cat "$work/out/bots.out")"
for name in b1_bot b2_bot b3_bot; do
    grep -q "^@$name .*candidate=no$" "$work/out/bots.out" || fail "@$name is not listed as a registered bot"
done
"$qvctl" --json upload bots --channel "$channel" >"$work/out/bots.json" 2>"$work/out/bots_json.err" || fail "upload bots --json"
python3 - "$work/out/bots.json" <<'EOF' || fail "the JSON records"
import json, sys
records = json.load(open(sys.argv[1]))
assert len(records) == 3, records
assert all("token" not in r and r["bot_key"] for r in records), records
EOF

mkdir -p "$work/files"
for i in 1 2 3 4 5 6; do
    head -c $((2 * mib)) /dev/urandom >"$work/files/f$i.bin"
done
"$tgsim" faults add --account @b1_bot --method messages.sendMedia --action flood:120 --times 1 >/dev/null
"$qvctl" upload send --lane bots --phone "$phone" --channel "$channel" "$work/files"/f*.bin \
    >"$work/out/send.out" 2>"$work/out/send.err" || fail "upload send --lane bots"
[ "$(grep -c '^message [0-9]* 2097152 bot=@b[123]_bot$' "$work/out/send.out")" = 6 ] || fail "six messages"
grep -q -F "⏳ Bot in cooldown: @b1_bot per 125s" "$work/out/send.err" || fail "no cooldown line for @b1_bot"
for i in 1 2 3 4 5 6; do
    [ "$(documents | grep -c "^f$i\.bin$")" = 1 ] || fail "f$i.bin is not in the channel once"
done

"$qvctl" --json scheduler snapshot >"$work/out/snapshot.json" 2>"$work/out/snapshot.err" || fail "scheduler snapshot"
python3 - "$work/out/snapshot.json" <<'EOF' || fail "the scheduler snapshot"
import json, sys
snap = json.load(open(sys.argv[1]))
floods = [f for f in snap["floods"] if f.get("bot_username") == "@b1_bot" and f.get("plugin") == "upload"]
assert floods, snap["floods"]
active = [l for l in snap["leases"] if l.get("status", "active") == "active" and l.get("plugin") == "upload" and l.get("operation") == "send_file"]
assert not active, active
EOF
left=$(find "$QUIVERLY_DATA_DIR/plugin/upload/upload_bots" -type f 2>/dev/null | wc -l)
[ "$left" = 0 ] || fail "session files left: $(find "$QUIVERLY_DATA_DIR/plugin/upload/upload_bots" -type f)"

# Above the bots' limit: refused before any byte goes.
truncate -s $((257 * mib)) "$work/files/big.bin"
before=$(documents | wc -l)
status=0
QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB=256 "$qvctl" upload send --lane bots --phone "$phone" --channel "$channel" \
    "$work/files/big.bin" >"$work/out/big.out" 2>"$work/out/big.err" || status=$?
[ "$status" = 1 ] || fail "the oversized file did not fail the command (status $status)"
grep -q -F "failed big.bin File oltre limite bot MTProto 2GB: usare client principale" "$work/out/big.out" ||
    fail "no refusal line"
[ "$(documents | wc -l)" = "$before" ] || fail "the oversized file was sent"
echo "upload bots shell test passed"
