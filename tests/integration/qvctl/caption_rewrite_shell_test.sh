#!/usr/bin/env bash
# The bulk caption rewrite from a shell, over a simulated channel scanned into the index with three files
# and one configured bot that is the channel's admin with the edit right: two renames are written back by
# the bot, the queue empties, a second run changes nothing, and a file moved to the root fails alone.
# Usage: caption_rewrite_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Films)
token=$("$tgsim" bot add --owner "$phone" --username caption_bot)
"$tgsim" admin set "$channel" @caption_bot --rights post,edit,delete >/dev/null
mkdir -p "$work/files"
for name in one two three; do
    printf '%s bytes' "$name" >"$work/files/$name.mkv"
    "$tgsim" post file "$channel" "$work/files/$name.mkv" --as "$phone" --document --caption 'Path: Movies' >/dev/null
done

login_account "$phone"
printf %s "$token" | "$qvctl" bot add >/dev/null 2>"$work/out/bot_add.err" || fail "bot add"
"$qvctl" channel scan --phone "$phone" --channel "$channel" --accurate >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the scan"
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect.out" 2>"$work/out/detect.err" ||
    fail "bot detect"
index="$QUIVERLY_DATA_DIR/database.db"
message_of() { sqlite3 "$index" "SELECT message_id FROM files WHERE file_name = '$1'"; }
stored_channel=$(sqlite3 "$index" "SELECT channel_id FROM files LIMIT 1")
one=$(message_of one.mkv)
two=$(message_of two.mkv)
three=$(message_of three.mkv)
[ -n "$one" ] && [ -n "$two" ] && [ -n "$three" ] || fail "the scan did not store the three files"

"$qvctl" fm rename-file --message "$one" --channel "$stored_channel" 'uno.mkv' >/dev/null || fail "the first rename"
"$qvctl" fm rename-file --message "$two" --channel "$stored_channel" 'due.mkv' >/dev/null || fail "the second rename"

rewrite() { # $1: output name, then the command's options
    local name=$1
    shift
    set +e
    "$qvctl" --json captions rewrite --phone "$phone" --channel "$channel" "$@" >"$work/out/$name.json" 2>"$work/out/$name.err"
    code=$?
    set -e
}
counts() { python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(" ".join(str(r[k]) for k in sys.argv[2:]))' "$@"; }

rewrite dirty1 --dirty-only
[ "$code" -eq 0 ] || fail "the dirty rewrite exits $code"
[ "$(counts "$work/out/dirty1.json" status total changed failed blocked)" = "done 2 2 0 0" ] ||
    fail "the dirty rewrite's record: $(cat "$work/out/dirty1.json")"
grep -q -F "[multibot] @caption_bot: disponibile su 1 canali." "$work/out/dirty1.err" || fail "the bot was not taken"

"$tgsim" --json messages "$channel" --as "$phone" >"$work/out/messages.json" || fail "listing the channel"
python3 - "$work/out/messages.json" "$one" "$two" <<'PY' || fail "the captions on Telegram"
import json, sys
texts = {str(m["id"]): m["text"] for m in json.load(open(sys.argv[1]))["messages"]}
assert texts[sys.argv[2]].startswith("fileName: uno.mkv"), texts
assert texts[sys.argv[3]].startswith("fileName: due.mkv"), texts
PY
"$qvctl" --json captions dirty >"$work/out/queue.json" || fail "captions dirty"
[ "$(cat "$work/out/queue.json")" = "{}" ] || fail "the rewrite left a queue: $(cat "$work/out/queue.json")"

rewrite dirty2 --dirty-only
[ "$code" -eq 0 ] || fail "the second rewrite exits $code"
[ "$(counts "$work/out/dirty2.json" changed)" = "0" ] || fail "the second rewrite: $(cat "$work/out/dirty2.json")"

# Bad input: a file in the root has no path for its caption; it fails alone, the others go through.
sqlite3 "$index" "UPDATE files SET parent_id = '0000000000' WHERE message_id = '$three'"
rewrite full
[ "$code" -eq 1 ] || fail "a rewrite with a failed job exits $code"
[ "$(counts "$work/out/full.json" total failed blocked)" = "3 1 0" ] ||
    fail "the full rewrite's record: $(cat "$work/out/full.json")"
[ "$(counts "$work/out/full.json" changed skipped | awk '{print $1 + $2}')" = "2" ] ||
    fail "the other two jobs: $(cat "$work/out/full.json")"
grep -q "\[caption\] ERRORE three.mkv: path DB mancante" "$work/out/full.err" || fail "the root file's error line"
echo "caption rewrite shell test passed"
