#!/usr/bin/env bash
# Files sent from a shell through the account's own lane over a simulated store with a 4 MiB file limit: a
# 10 MiB file split in three parts, killed with kill -9 after its first part and resumed from the checkpoint
# without sending that part again; a send whose answer is lost after it landed, one killed after it landed
# and run again, and one met by a flood wait, each in the channel once; a send refused before its message
# never takes an older file of its name on the next run.
# Usage: upload_send_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
mib=$((1024 * 1024))
# The clock check asks a loopback port nobody listens on: no test reaches the internet.
export QUIVERLY_CLOCK_CHECK_URLS=http://127.0.0.1:9/ QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB=1

"$tgsim" init "${api[@]}" --max-parts 8,16 >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
login_account "$phone"
mkdir -p "$work/files" "$work/got"
send=(upload send --lane main --phone "$phone" --channel "$channel")

# Names of the channel's documents, one a line.
documents() {
    "$tgsim" --json messages "$channel" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; [print(m["media"]["name"]) for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]'
}

head -c $((10 * mib)) /dev/urandom >"$work/files/x.bin"
"$tgsim" faults add --account "$phone" --method upload.saveFilePart --action delay:50 --times 8 >/dev/null
"$tgsim" faults add --account "$phone" --method upload.saveFilePart --action delay:2000 --times -1 >/dev/null
"$qvctl" "${send[@]}" "$work/files/x.bin" >"$work/out/killed.out" 2>"$work/out/killed.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 600); do
    grep -q -F "✅ Parte multipart completata: 1/3" "$work/out/killed.err" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q -F "✅ Parte multipart completata: 1/3" "$work/out/killed.err" || fail "part 1 was never confirmed"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
[ "$(find "$QUIVERLY_DATA_DIR/upload_resume" -name '*.json' | wc -l)" = 1 ] || fail "no checkpoint after the kill"
"$tgsim" faults clear >/dev/null

"$qvctl" "${send[@]}" "$work/files/x.bin" >"$work/out/resumed.out" 2>"$work/out/resumed.err" || fail "the resumed send"
grep -q -F "⏭️ Parte multipart già confermata nel checkpoint, salto: 1/3" "$work/out/resumed.err" ||
    fail "the resumed send did not skip part 1"
[ "$(grep -c '^message ' "$work/out/resumed.out")" = 3 ] || fail "three records"
grep -q " x.bin.003 3/3$" "$work/out/resumed.out" || fail "the last record names x.bin.003"
[ "$(documents | grep -c '^x\.bin\.00[123]$')" = 3 ] || fail "each part once: $(documents | tr '\n' ' ')"
[ "$(documents | sort -u | wc -l)" = "$(documents | wc -l)" ] || fail "a part was sent twice"
[ -z "$(ls -A "$QUIVERLY_DATA_DIR/upload_resume")" ] || fail "the checkpoint was left behind"
for i in 1 2 3; do
    id=$(awk -v n="x.bin.00$i" '$4 == n {print $2}' "$work/out/resumed.out")
    "$qvctl" download get --phone "$phone" --channel "$channel" --message "$id" --out "$work/got/x.bin.00$i" --bots 0 \
        >"$work/out/get$i.out" 2>"$work/out/get$i.err" || fail "download of part $i"
done
cat "$work/got/x.bin.001" "$work/got/x.bin.002" "$work/got/x.bin.003" >"$work/got/x.bin"
cmp -s "$work/got/x.bin" "$work/files/x.bin" || fail "the joined parts differ from the source"

# The send lands and its answer is lost: the message is found instead of being sent again.
head -c $((2 * mib)) /dev/urandom >"$work/files/lost.bin"
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action landed_then:disconnect --times 1 >/dev/null
"$qvctl" "${send[@]}" "$work/files/lost.bin" >"$work/out/lost.out" 2>"$work/out/lost.err" || fail "the send with a lost answer"
[ "$(documents | grep -c '^lost\.bin$')" = 1 ] || fail "lost.bin is not in the channel once"

# A single file lands and its answer never comes; the run is killed: the next run finds it in the channel.
head -c $((2 * mib)) /dev/urandom >"$work/files/stalled.bin"
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action landed_then:stall --times 1 >/dev/null
"$qvctl" "${send[@]}" "$work/files/stalled.bin" >"$work/out/stalled.out" 2>"$work/out/stalled.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 1 600); do
    [ "$(documents | grep -c '^stalled\.bin$')" = 1 ] && break
    sleep 0.1
done
[ "$(documents | grep -c '^stalled\.bin$')" = 1 ] || fail "stalled.bin never landed"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
"$tgsim" faults clear >/dev/null
"$qvctl" "${send[@]}" "$work/files/stalled.bin" >"$work/out/rerun.out" 2>"$work/out/rerun.err" || fail "the rerun of stalled.bin"
grep -q -F "🧷 Messaggio già presente nel canale, non lo reinvio: stalled.bin" "$work/out/rerun.err" ||
    fail "the rerun did not look stalled.bin up"
[ "$(documents | grep -c '^stalled\.bin$')" = 1 ] || fail "stalled.bin is not in the channel once"
[ -z "$(ls -A "$QUIVERLY_DATA_DIR/upload_resume")" ] || fail "the mark of stalled.bin was left behind"

# A run refused before it sent anything, then run again: an older file of the same name and size is not
# taken for it.
head -c $((2 * mib)) /dev/urandom >"$work/files/twin.bin"
"$qvctl" "${send[@]}" "$work/files/twin.bin" >"$work/out/twin1.out" 2>"$work/out/twin1.err" || fail "the first twin.bin"
mkdir -p "$work/files/other"
head -c $((2 * mib)) /dev/urandom >"$work/files/other/twin.bin"
"$tgsim" faults add --account "$phone" --method upload.saveFilePart --action rpc:400:CHANNEL_PRIVATE --times -1 >/dev/null
if "$qvctl" "${send[@]}" "$work/files/other/twin.bin" >"$work/out/twin2.out" 2>"$work/out/twin2.err"; then
    fail "a send refused before its message reported success"
fi
"$tgsim" faults clear >/dev/null
"$qvctl" "${send[@]}" "$work/files/other/twin.bin" >"$work/out/twin3.out" 2>"$work/out/twin3.err" || fail "the second twin.bin"
grep -q -F "Messaggio già presente nel canale" "$work/out/twin3.err" && fail "the older twin.bin was taken for the new one"
[ "$(documents | grep -c '^twin\.bin$')" = 2 ] || fail "twin.bin is not in the channel twice"

# A flood wait is slept out and the file goes once.
head -c $((2 * mib)) /dev/urandom >"$work/files/flood.bin"
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action flood:3 --times 1 >/dev/null
"$qvctl" "${send[@]}" "$work/files/flood.bin" >"$work/out/flood.out" 2>"$work/out/flood.err" || fail "the send under a flood wait"
grep -q -F "⏳ FloodWait Telegram su flood.bin: attendo 3s e riprovo." "$work/out/flood.err" || fail "no FloodWait line"
[ "$(documents | grep -c '^flood\.bin$')" = 1 ] || fail "flood.bin is not in the channel once"
echo "upload send shell test passed"
