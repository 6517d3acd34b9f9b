#!/usr/bin/env bash
# Deleting for good from a shell, on a simulated channel scanned into the index: the trash of one channel
# leaves Telegram and the index, a permanent delete of a folder takes the file trashed inside it too, a
# database-only delete leaves the message, and an unreachable channel removes nothing.
# Usage: channel_delete_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
mkdir -p "$work/files"
for name in a b c d e; do printf '%s bytes' "$name" >"$work/files/$name.txt"; done
"$tgsim" post file "$channel" "$work/files/a.txt" --as "$phone" --document --caption 'Path: Box' >/dev/null
"$tgsim" post file "$channel" "$work/files/b.txt" --as "$phone" --document --caption 'Path: Box' >/dev/null
for name in c d e; do "$tgsim" post file "$channel" "$work/files/$name.txt" --as "$phone" --document >/dev/null; done

login_account "$phone"
"$qvctl" channel scan --phone "$phone" --channel "$channel" --accurate >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the scan"
index="$QUIVERLY_DATA_DIR/database.db"
bare=${channel#-100}
message_of() { sqlite3 "$index" "SELECT message_id FROM files WHERE file_name = '$1'"; }
box=$(sqlite3 "$index" "SELECT id FROM folders WHERE name = 'Box'")
[ -n "$box" ] || fail "the scan made no Box folder"

# Bad input: a channel the account cannot reach removes nothing.
snapshot() { sqlite3 "$index" "SELECT * FROM files ORDER BY rowid" | sha256sum; }
before=$(snapshot)
set +e
"$qvctl" channel delete-trash --phone "$phone" --channel @nobody >"$work/out/nobody.out" 2>"$work/out/nobody.err"
code=$?
set -e
[ "$code" -eq 1 ] || fail "an unreachable channel exits $code"
grep -q -F "Non posso cancellare dal canale Telegram @nobody: " "$work/out/nobody.err" || fail "the resolution text"
[ "$(snapshot)" = "$before" ] || fail "an unreachable channel changed the index"

e=$(message_of e.txt)
"$qvctl" fm trash mark "$bare:$e" >/dev/null || fail "trashing e.txt"
"$qvctl" --json channel delete-trash --phone "$phone" --channel "$channel" >"$work/out/trash.json" 2>"$work/out/trash.err" ||
    fail "the trash delete"
python3 - "$work/out/trash.json" <<'PY' || fail "the trash delete's record"
import json, sys
r = json.load(open(sys.argv[1]))
assert (r["status"], r["total"], r["deleted"], r["failed"], r["already_missing"]) == ("done", 1, 1, 0, 0), r
PY
[ -z "$(message_of e.txt)" ] || fail "e.txt's row stayed"

b=$(message_of b.txt)
"$qvctl" fm trash mark "$bare:$b" >/dev/null || fail "trashing b.txt"
"$qvctl" --json fm delete-permanent --phone "$phone" --folder "$box" >"$work/out/permanent.json" \
    2>"$work/out/permanent.err" || fail "the permanent delete"
python3 - "$work/out/permanent.json" <<'PY' || fail "the permanent delete's record"
import json, sys
r = json.load(open(sys.argv[1]))
assert (r["deleted"], r["failed"], r["deleted_folders"]) == (2, 0, 1), r
assert r["finish"] == "Cancellazione definitiva completata.", r
PY
[ "$(sqlite3 "$index" "SELECT count(*) FROM folders WHERE id = '$box'")" = 0 ] || fail "Box stayed in the index"

d=$(message_of d.txt)
"$qvctl" --json fm delete-db --item "$bare:$d" >"$work/out/db.json" || fail "the database-only delete"
python3 - "$work/out/db.json" <<'PY' || fail "the database-only delete's record"
import json, sys
r = json.load(open(sys.argv[1]))
assert r == {"ok": True, "deleted_files": 1, "deleted_folders": 0, "error": ""}, r
PY
[ -z "$(message_of d.txt)" ] || fail "d.txt's row stayed"

"$tgsim" --json messages "$channel" --as "$phone" >"$work/out/messages.json" || fail "listing the channel"
python3 - "$work/out/messages.json" <<'PY' || fail "the channel's messages"
import json, sys
names = sorted(m["media"]["name"] for m in json.load(open(sys.argv[1]))["messages"] if m.get("media"))
assert names == ["c.txt", "d.txt"], names
PY
"$qvctl" fm counters check >"$work/out/counters.out" 2>&1 || fail "counters after the deletes"
echo "channel delete shell test passed"
