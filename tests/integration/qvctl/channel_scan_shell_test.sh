#!/usr/bin/env bash
# A channel scanned into the index from a shell: the user account logs in, an accurate scan with SaveOnDb
# fills a folder, a fast rescan finds nothing new, bad input changes nothing, SIGINT stops a scan; then the
# same scan through the network backend against qv-tgsim serve on the same store, from a second data root.
# Usage: channel_scan_shell_test.sh QVCTL QV_TGSIM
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
printf 'movie bytes' >"$work/files/v1.mkv"
printf 'clip bytes' >"$work/files/my_clip.mp4"
printf 'a small note' >"$work/files/note.txt"
"$tgsim" post file "$channel" "$work/files/v1.mkv" --as "$phone" --document \
    --caption $'FileName: Film A.mkv\nPath: Movies/Drama/2020' >/dev/null
"$tgsim" post file "$channel" "$work/files/my_clip.mp4" --as "$phone" --document >/dev/null
"$tgsim" post text "$channel" "only words" --as "$phone" >/dev/null
"$tgsim" post file "$channel" "$work/files/note.txt" --as "$phone" --document --caption "SaveOnDb: true" >/dev/null


# The three rows below folder $2 of the index $1: names, extensions, places, the bare channel id and the copy.
check_rows() {
    python3 - "$1" "$2" "${channel#-100}" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
dest, bare = sys.argv[2], sys.argv[3]
def child(parent, name):
    row = db.execute("SELECT id FROM folders WHERE parent_folders = ? AND name = ? AND status = 'active'",
                     (parent, name)).fetchone()
    assert row, (parent, name)
    return row[0]
year = child(child(child(dest, "Movies"), "Drama"), "2020")
rows = {r[0]: (r[1], r[2], r[3], None if r[4] is None else bytes(r[4]), r[5]) for r in db.execute(
    "SELECT file_name, ext, parent_id, channel_id, saved_blob, status FROM files")}
assert rows == {
    "Film A.mkv": ("mkv", year, bare, None, "active"),
    "my clip.mp4": ("mp4", dest, bare, None, "active"),
    "note.txt": ("txt", dest, bare, b"a small note", "active"),
}, rows
EOF
}

login_account "$phone"
dest=$("$qvctl" fm mkdir D)
scan=(channel scan --phone "$phone" --channel "$channel")
"$qvctl" "${scan[@]}" --accurate --save-on-db --folder "$dest" >"$work/out/accurate.out" 2>"$work/out/accurate.err" ||
    fail "the accurate scan"
for line in "Messaggi letti: 5" "Messaggi con media: 3" "Importati nella cartella scelta: 3" \
    "Cartelle create da caption: 3" "File SaveOnDb salvati nel DB: 1"; do
    grep -q -x -F "$line" "$work/out/accurate.out" || fail "the summary lacks: $line"
done
grep -q -x "100 Finalizzazione completata." "$work/out/accurate.err" || fail "the last step is on stderr"
index="$QUIVERLY_DATA_DIR/database.db"
check_rows "$index" "$dest" || fail "the index after the accurate scan"

"$qvctl" "${scan[@]}" >"$work/out/fast.out" 2>"$work/out/fast.err" || fail "the fast rescan"
grep -q -x "100 Nessuna modifica." "$work/out/fast.err" || fail "the fast rescan found something new"
grep -q -x -F -- "$channel" "$work/out/fast.out" || fail "the fast scan prints the channel"
"$qvctl" fm counters check >"$work/out/counters.out" 2>&1 || fail "counters after the scans"

# Bad input changes nothing.
snapshot() { sqlite3 "$index" "SELECT * FROM files ORDER BY rowid; SELECT * FROM folders ORDER BY rowid" | sha256sum; }
before=$(snapshot)
set +e
"$qvctl" "${scan[@]/$channel/@nobody}" >"$work/out/nobody.out" 2>"$work/out/nobody.err"
rc_nobody=$?
"$qvctl" "${scan[@]}" --accurate --folder 9999999999 >"$work/out/nofolder.out" 2>"$work/out/nofolder.err"
rc_folder=$?
set -e
[ "$rc_nobody" = 1 ] || fail "an unknown channel exits $rc_nobody"
grep -q -x "Il nome utente del canale non esiste." "$work/out/nobody.err" || fail "the unknown channel's text"
[ "$rc_folder" = 2 ] || fail "an unknown folder exits $rc_folder"
[ "$(snapshot)" = "$before" ] || fail "bad input changed the index"

# SIGINT stops a scan at its next check: exit 1, status cancelled. Slow answers keep it running meanwhile.
"$tgsim" faults add --account "$phone" --method messages.getHistory --action delay:1500 --times -1 >/dev/null
"$qvctl" --json "${scan[@]}" --accurate >"$work/out/stop.out" 2>"$work/out/stop.err" &
scan_pid=$!
pids+=("$scan_pid")
# The scan listens for SIGINT before its first read: once a read has met the delay, the signal is its stop.
hits() { "$tgsim" --json faults list | python3 -c 'import json, sys; print(sum(f["hits"] for f in json.load(sys.stdin)))'; }
for _ in $(seq 1 600); do
    [ "$(hits)" -ge 1 ] && break
    kill -0 "$scan_pid" 2>/dev/null || fail "the slow scan ended before its first read"
    sleep 0.05
done
[ "$(hits)" -ge 1 ] || fail "the slow scan never read the channel"
kill -INT "$scan_pid"
rc_stop=0
wait "$scan_pid" || rc_stop=$?
pids=()
[ "$rc_stop" = 1 ] || fail "a stopped scan exits $rc_stop"
python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); assert o["status"] == "cancelled", o
assert set(o["stats"]) >= {"scanned", "imported", "saved_on_db", "folders_created"}, o' "$work/out/stop.out" ||
    fail "the stopped scan's answer"
"$tgsim" faults clear >/dev/null

# The network backend against qv-tgsim serve on the same store, from a second data root logged in on the wire.
start_serve
export QUIVERLY_DATA_DIR="$work/data2" QUIVERLY_TELEGRAM_BACKEND=network
login_account "$phone"
dest2=$("$qvctl" fm mkdir D)
"$qvctl" "${scan[@]}" --accurate --save-on-db --folder "$dest2" >"$work/out/net.out" 2>"$work/out/net.err" ||
    fail "the scan through the network backend"
grep -q -x -F "Importati nella cartella scelta: 3" "$work/out/net.out" || fail "the network scan's summary"
check_rows "$work/data2/database.db" "$dest2" || fail "the index after the network scan"
stop_serve
echo "channel scan shell checks passed"
