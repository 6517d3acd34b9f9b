#!/usr/bin/env bash
# A watched folder run from a shell over a simulated store with the account and two bots, admins of one
# channel: a split file killed with kill -9 after its first part and resumed from the journal, junk and a
# partial file left out, a third run that finds nothing new; then a send whose answer stalls after it
# landed, killed and recorded by the next run without a second message.
# Usage: upload_run_shell_test.sh QVCTL QV_TGSIM [BIG_BYTES]
# BIG_BYTES (default 10 MiB over a 4 MiB file limit) sizes big.bin; 2147483648 with the real limit runs the
# two-part case of a 2 GiB file.
set -euo pipefail

qvctl=$1
tgsim=$2
big_bytes=${3:-$((10 * 1024 * 1024))}
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
mib=$((1024 * 1024))
export QUIVERLY_CLOCK_CHECK_URLS=http://127.0.0.1:9/ QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB=1 QUIVERLY_UPLOAD_ADAPTIVE=0

if [ "$big_bytes" -gt $((100 * mib)) ]; then
    "$tgsim" init "${api[@]}" >/dev/null
    parts=2
    slow=(--action delay:5 --times 4000)
else
    "$tgsim" init "${api[@]}" --max-parts 8,16 >/dev/null
    parts=3
    slow=(--action delay:50 --times 8)
fi
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
login_account "$phone"
for name in main_bot b1_bot b2_bot; do
    token=$("$tgsim" bot add --owner "$phone" --username "$name")
    "$tgsim" admin set "$channel" "@$name" --rights post,edit,delete >/dev/null
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect.out" 2>"$work/out/detect.err" ||
    fail "bot detect"

documents() {
    "$tgsim" --json messages "$channel" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; [print(m["media"]["name"]) for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]'
}
rows() {
    python3 - "$QUIVERLY_DATA_DIR/database.db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for name, caption in db.execute("SELECT file_name, caption FROM files WHERE status = 'active' ORDER BY file_name"):
    print(name + "\t" + caption.replace("\n", "|"))
EOF
}

watched="$work/watched"
mkdir -p "$watched/sub" "$work/got"
head -c "$big_bytes" /dev/urandom >"$watched/big.bin"
head -c 100 /dev/urandom >"$watched/a.txt"
head -c $((2 * mib)) /dev/urandom >"$watched/sub/b.mkv"
printf x >"$watched/Thumbs.db"
printf x >"$watched/x.part"
"$qvctl" upload folder add --folder "$watched" --channel "$channel" >"$work/out/folder.out" 2>"$work/out/folder.err" ||
    fail "upload folder add"
id=$(awk '{print $NF}' "$work/out/folder.out" | head -n 1)
id=${id//[^0-9]/}
[ -n "$id" ] || fail "no watched folder id"
run=(upload run --id "$id" --phone "$phone")

"$tgsim" faults add --account "$phone" --method upload.saveBigFilePart "${slow[@]}" >/dev/null
"$tgsim" faults add --account "$phone" --method upload.saveBigFilePart --action delay:400 --times -1 >/dev/null
"$qvctl" "${run[@]}" >"$work/out/killed.out" 2>"$work/out/killed.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 6000); do
    grep -q -F "✅ Parte multipart completata: 1/$parts" "$work/out/killed.err" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q -F "✅ Parte multipart completata: 1/$parts" "$work/out/killed.err" || fail "part 1 was never confirmed"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
"$tgsim" faults clear >/dev/null

"$qvctl" "${run[@]}" >"$work/out/second.out" 2>"$work/out/second.err" || fail "the second run"
grep -q -F "⏭️ Parte multipart già confermata nel checkpoint, salto: 1/$parts" "$work/out/second.err" ||
    fail "the second run sent part 1 again"
documents >"$work/out/documents.txt"
for i in $(seq 1 "$parts"); do
    [ "$(documents | grep -c "^big\.bin\.00$i$")" = 1 ] || fail "big.bin.00$i is not in the channel once"
done
for name in a.txt b.mkv; do
    [ "$(documents | grep -c "^$name$")" = 1 ] || fail "$name is not in the channel once"
done
documents | grep -q -i -e "thumbs" -e "x.part" && fail "junk or a partial file was sent"
rows >"$work/out/rows.txt"
grep -q $'^b\.mkv\t.*|Path: sub' "$work/out/rows.txt" || fail "b.mkv has no Path: sub"
for i in $(seq 1 "$parts"); do
    grep -q $'^big\.bin\.00'"$i"$'\t.*part: '"$i/$parts" "$work/out/rows.txt" || fail "no row for part $i"
done
[ -z "$(ls -A "$QUIVERLY_DATA_DIR/upload_resume" 2>/dev/null)" ] || fail "upload_resume/ is not empty"

"$qvctl" "${run[@]}" >"$work/out/third.out" 2>"$work/out/third.err" || fail "the third run"
grep -q -F "✅ Nessun file nuovo. Saltati: DB 3, filtro 1." "$work/out/third.err" || fail "the third run found something"
grep -q "^found=0 uploaded=0 failed=0 skipped_db=3 skipped_filter=1$" "$work/out/third.out" || fail "the third summary"

for i in $(seq 1 "$parts"); do
    mid=$(python3 - "$QUIVERLY_DATA_DIR/database.db" "big.bin.00$i" <<'EOF'
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT message_id FROM files WHERE file_name = ?", (sys.argv[2],)).fetchone()[0])
EOF
)
    "$qvctl" download get --phone "$phone" --channel "$channel" --message "$mid" --out "$work/got/big.bin.00$i" --bots 0 \
        >"$work/out/get$i.out" 2>"$work/out/get$i.err" || fail "download of part $i"
done
cat "$work/got"/big.bin.00* >"$work/got/big.bin"
cmp -s "$work/got/big.bin" "$watched/big.bin" || fail "the downloaded group differs from big.bin"

# The send lands and its answer never comes: killed, then recorded by the next run without a second send.
lost="$work/lost"
mkdir -p "$lost"
head -c $((2 * mib)) /dev/urandom >"$lost/c.bin"
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action landed_then:stall --times 1 >/dev/null
lost_run=(upload run --folder "$lost" --channel "$channel" --phone "$phone" --no-bots)
"$qvctl" "${lost_run[@]}" >"$work/out/stalled.out" 2>"$work/out/stalled.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 600); do
    [ "$(documents | grep -c '^c\.bin$')" = 1 ] && break
    sleep 0.1
done
[ "$(documents | grep -c '^c\.bin$')" = 1 ] || fail "c.bin never landed"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
"$tgsim" faults clear >/dev/null
"$qvctl" "${lost_run[@]}" >"$work/out/after.out" 2>"$work/out/after.err" || fail "the run after the stall"
[ "$(documents | grep -c '^c\.bin$')" = 1 ] || fail "c.bin is not in the channel once"
cat "$work/out/stalled.err" "$work/out/after.err" | grep -q -F "🧷 Messaggio già presente nel canale, non lo reinvio: c.bin" ||
    fail "no landed-message line for c.bin"
rows | grep -q $'^c\.bin\t' || fail "c.bin has no row"
echo "upload run shell test passed"
