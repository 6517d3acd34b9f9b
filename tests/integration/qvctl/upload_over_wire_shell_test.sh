#!/usr/bin/env bash
# A watched-folder run through the network client against qv-tgsim serve: the account logged in on the
# wire, three upload bots admins of the channel, a folder with a file split in parts by the account's lane
# and small files for the bot lane; each file lands once and has its rows. The client learns no file limit
# on the wire, so the split comes from the margin below the real limit: with the bot lane's ceiling at
# 256 MiB and a margin of 1024 MiB a file of 1000 MiB goes to the account's lane in two parts.
# Usage: upload_over_wire_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
mib=$((1024 * 1024))
export QUIVERLY_CLOCK_CHECK_URLS=http://127.0.0.1:9/ QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB=1024 QUIVERLY_UPLOAD_ADAPTIVE=0 \
    QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB=256

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
tokens=()
for name in main_bot b1_bot b2_bot b3_bot; do
    tokens+=("$("$tgsim" bot add --owner "$phone" --username "$name")")
    "$tgsim" admin set "$channel" "@$name" --rights post,edit,delete >/dev/null
done

start_serve
export QUIVERLY_TELEGRAM_BACKEND=network
login_account "$phone"
for token in "${tokens[@]}"; do
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect.out" 2>"$work/out/detect.err" ||
    fail "bot detect"

watched="$work/watched"
mkdir -p "$watched/sub"
head -c $((1000 * mib)) /dev/zero >"$watched/split.bin"
head -c $((1 * mib)) /dev/urandom >"$watched/one.bin"
head -c $((1 * mib)) /dev/urandom >"$watched/sub/two.bin"
"$qvctl" upload run --folder "$watched" --channel "$channel" --phone "$phone" >"$work/out/run.out" 2>"$work/out/run.err" ||
    fail "the run over the wire"
grep -q "^found=3 uploaded=3 failed=0 skipped_db=0 skipped_filter=0$" "$work/out/run.out" || fail "the summary"
grep -q -F "🤖 Corsia bot richiesta per questo canale" "$work/out/run.err" || fail "no bot lane was used"
grep -q -E "✅ Caricato \(bot\): (one|two)\.bin" "$work/out/run.err" || fail "no file went through a bot"

"$tgsim" --json messages "$channel" --as "$phone" --limit 100 >"$work/out/messages.json"
python3 - "$work/out/messages.json" <<'EOF' || fail "the channel's documents"
import collections, json, sys
names = [m["media"]["name"] for m in json.load(open(sys.argv[1]))["messages"] if (m.get("media") or {}).get("type") == "document"]
count = collections.Counter(names)
wanted = ["split.bin.001", "split.bin.002", "one.bin", "two.bin"]
assert all(count[n] == 1 for n in wanted), count
assert set(count) == set(wanted), count
EOF
python3 - "$QUIVERLY_DATA_DIR/database.db" <<'EOF' || fail "the rows"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = dict(db.execute("SELECT file_name, caption FROM files WHERE status = 'active'"))
assert set(rows) == {"split.bin.001", "split.bin.002", "one.bin", "two.bin"}, rows
assert "part: 2/2" in rows["split.bin.002"], rows
assert "Path: sub" in rows["two.bin"], rows
EOF
"$qvctl" upload run --folder "$watched" --channel "$channel" --phone "$phone" >"$work/out/again.out" 2>"$work/out/again.err" ||
    fail "the second run over the wire"
grep -q "^found=0 uploaded=0 failed=0 skipped_db=3 skipped_filter=0$" "$work/out/again.out" || fail "the second summary"
stop_serve
echo "upload over wire shell test passed"
