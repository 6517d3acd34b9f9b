#!/usr/bin/env bash
# Captions kept in step with the index, from a shell, on a simulated channel scanned into the index: a
# rename queues the message once, the plan rebuilds its caption with the folder and the tmdb line, the sync
# writes it to Telegram and to the index, and the clean keeps a row whose delete Telegram refused.
# Usage: channel_captions_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Films)
mkdir -p "$work/files"
printf 'film bytes' >"$work/files/Film A.mkv"
printf 'old bytes' >"$work/files/old.txt"
"$tgsim" post file "$channel" "$work/files/Film A.mkv" --as "$phone" --document \
    --caption $'Path: Movies\ntmdb: 603' >/dev/null
"$tgsim" post file "$channel" "$work/files/old.txt" --as "$phone" --document --caption 'Path: Movies' >/dev/null

login_account "$phone"
"$qvctl" channel scan --phone "$phone" --channel "$channel" --accurate >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the scan"
index="$QUIVERLY_DATA_DIR/database.db"
bare=${channel#-100}
message_of() { sqlite3 "$index" "SELECT message_id FROM files WHERE file_name = '$1'"; }
film=$(message_of 'Film A.mkv')
[ -n "$film" ] || fail "the scan stored no Film A.mkv"

"$qvctl" --json captions dirty >"$work/out/dirty0.json" || fail "captions dirty"
[ "$(cat "$work/out/dirty0.json")" = "{}" ] || fail "a fresh scan left a queue: $(cat "$work/out/dirty0.json")"

stored_channel=$(sqlite3 "$index" "SELECT channel_id FROM files WHERE message_id = '$film'")
"$qvctl" fm rename-file --message "$film" --channel "$stored_channel" 'Film B.mkv' >"$work/out/rename.out" ||
    fail "the rename"
"$qvctl" --json captions dirty >"$work/out/dirty1.json" || fail "captions dirty after the rename"
python3 - "$work/out/dirty1.json" "$stored_channel" <<'PY' || fail "the queue after the rename"
import json, sys
assert json.load(open(sys.argv[1])) == {sys.argv[2]: 1}, open(sys.argv[1]).read()
PY

"$qvctl" --json captions plan --channel "$channel" --dirty-only >"$work/out/plan.json" 2>"$work/out/plan.err" ||
    fail "captions plan"
python3 - "$work/out/plan.json" "$film" <<'PY' || fail "the plan"
import json, sys
jobs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert len(jobs) == 1, jobs
job = jobs[0]
assert job["message_id"] == sys.argv[2], job
caption = job["new_caption"]
assert caption.startswith("fileName: Film B.mkv"), caption
lines = caption.split("\n")
assert "path: Movies/" in lines and "tmdb: 603" in lines, caption
PY

# Bad input: a channel that is no id.
set +e
"$qvctl" captions plan --channel abc >"$work/out/abc.out" 2>"$work/out/abc.err"
code=$?
set -e
[ "$code" -eq 2 ] || fail "captions plan --channel abc exits $code"
grep -q "not a channel id" "$work/out/abc.err" || fail "the bad channel's message"

"$qvctl" channel sync --phone "$phone" --channel "$channel" >"$work/out/sync.out" 2>"$work/out/sync.err" ||
    fail "channel sync"
tail -n 1 "$work/out/sync.out" | grep -q "edited: 2" || fail "the sync's counts: $(tail -n 1 "$work/out/sync.out")"
grep -q -F "Telegram: Messaggio $film aggiornato con caption 'fileName: Film B.mkv" "$work/out/sync.err" ||
    fail "the sync's log line"
# The listing gives the whole caption; the search finds it by a later line.
"$tgsim" --json messages "$channel" --as "$phone" >"$work/out/messages.json" || fail "listing the channel"
"$tgsim" --json messages "$channel" --as "$phone" --search 'tmdb: 603' >"$work/out/tmdb.json" ||
    fail "searching the channel"
python3 - "$work/out/messages.json" "$work/out/tmdb.json" "$film" <<'PY' || fail "the caption on Telegram"
import json, sys
m = [m for m in json.load(open(sys.argv[1]))["messages"] if str(m["id"]) == sys.argv[3]][0]
lines = m["text"].split("\n")
assert lines[0] == "fileName: Film B.mkv" and "tmdb: 603" in lines, m
found = [str(m["id"]) for m in json.load(open(sys.argv[2]))["messages"]]
assert found == [sys.argv[3]], found
PY
sqlite3 "$index" "SELECT caption FROM files WHERE message_id = '$film'" | grep -qx "tmdb: 603" ||
    fail "the row's caption lost its tmdb line"
"$qvctl" --json captions dirty >"$work/out/dirty2.json" || fail "captions dirty after the sync"
[ "$(cat "$work/out/dirty2.json")" = "{}" ] || fail "the sync left a queue: $(cat "$work/out/dirty2.json")"

# The clean: every delete refused keeps the row in the trash and exits 1; the next clean removes it.
old=$(message_of old.txt)
"$qvctl" fm trash mark "$bare:$old" >/dev/null || fail "trashing old.txt"
"$tgsim" faults add --account "$phone" --method channels.deleteMessages --action rpc:400:MESSAGE_DELETE_FORBIDDEN \
    --times -1 >/dev/null || fail "the fault rule"
set +e
"$qvctl" channel clean --phone "$phone" --channel "$channel" >"$work/out/clean1.out" 2>"$work/out/clean1.err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "a refused clean exits $code"
grep -q -F "[CleanWorker] ERRORE cancellando $old" "$work/out/clean1.err" || fail "the refusal's log line"
[ "$(sqlite3 "$index" "SELECT status FROM files WHERE message_id = '$old'")" = deleted ] ||
    fail "a refused delete removed the row"
"$tgsim" faults clear >/dev/null
"$qvctl" channel clean --phone "$phone" --channel "$channel" >"$work/out/clean2.out" 2>"$work/out/clean2.err" ||
    fail "the second clean"
tail -n 1 "$work/out/clean2.out" | grep -q "deleted: 1" || fail "the clean's counts: $(tail -n 1 "$work/out/clean2.out")"
[ -z "$(message_of old.txt)" ] || fail "old.txt's row stayed"
echo "channel captions shell test passed"
