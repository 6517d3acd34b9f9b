#!/usr/bin/env bash
# Phone backups in Saved Messages imported from a shell: 150 backup messages of one phone (every fifth with
# the older tag, one item in two parts) between ordinary notes and files; an import held in a slow search
# page is killed with SIGKILL once 50 rows exist; a file is moved and one trashed; the next import imports
# every backup message exactly once and leaves the user's changes alone; a third imports nothing.
# Usage: phone_import_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
me="me:$phone"
mkdir -p "$work/files"
post_backup() { # number, tag, extra caption lines
    local n=$1 tag=$2
    printf 'photo bytes %s' "$n" >"$work/files/IMG_$n.jpg"
    printf '%s: 1\nDevice ID: px7a1b2c3d4e5f\nDevice Name: Pixel 7\nfileName: IMG_%s.jpg\npath: Quiverly Media/Pixel_7_px7a1b2c3d4e/DCIM/Camera/IMG_%s.jpg\n%s' \
        "$tag" "$n" "$n" "${3:-}" >"$work/files/caption_$n"
    "$tgsim" post file "$me" "$work/files/IMG_$n.jpg" --as "$phone" --document \
        --caption-file "$work/files/caption_$n" >/dev/null
}
printf 'plain bytes' >"$work/files/plain.bin"
for n in $(seq 1 148); do
    if [ $((n % 5)) = 0 ]; then post_backup "$n" Quiverly-Gallery; else post_backup "$n" Quiverly-Media; fi
    if [ $((n % 10)) = 3 ]; then
        "$tgsim" post text "$me" "Quiverly note $n" --as "$phone" >/dev/null
        "$tgsim" post file "$me" "$work/files/plain.bin" --as "$phone" --document --caption "file $n" >/dev/null
    fi
done
# One item of two parts: two messages, two rows under one name.
for part in 1 2; do
    printf 'part %s bytes' "$part" >"$work/files/VID.part$part"
    printf 'Quiverly-Media: 1\nDevice ID: px7a1b2c3d4e5f\nDevice Name: Pixel 7\nfileName: VID_1.mp4\npath: DCIM/VID_1.mp4\npart: %s/2\nMultipart: mp-1\nPart SHA256: %s\n' \
        "$part" "$(printf 'part %s bytes' "$part" | sha256sum | cut -d' ' -f1)" >"$work/files/caption_part$part"
    "$tgsim" post file "$me" "$work/files/VID.part$part" --as "$phone" --document \
        --caption-file "$work/files/caption_part$part" >/dev/null
done
"$tgsim" post text "$me" "the last note" --as "$phone" >/dev/null

login_account "$phone"
index="$QUIVERLY_DATA_DIR/database.db"
rows() { sqlite3 "$index" "SELECT count(*) FROM files" 2>/dev/null || echo 0; }

# Every search page answers a second late: the run is killed somewhere among its writes.
"$tgsim" faults add --account "$phone" --method messages.search --action delay:1000 --times -1 >/dev/null
"$qvctl" phone import --phone "$phone" >"$work/out/first.out" 2>"$work/out/first.err" &
import_pid=$!
pids+=("$import_pid")
for _ in $(seq 1 1200); do
    [ "$(rows)" -ge 50 ] && break
    kill -0 "$import_pid" 2>/dev/null || fail "the first import ended before 50 rows"
    sleep 0.05
done
[ "$(rows)" -ge 50 ] || fail "the first import never reached 50 rows"
kill -9 "$import_pid"
wait "$import_pid" 2>/dev/null || true
pids=()
"$tgsim" faults clear >/dev/null
killed_rows=$(rows)
echo "rows when killed: $killed_rows" >"$work/out/killed.out"

# The user's changes on the newest rows, which the next run reads again above the stored cursor.
read -r moved_msg peer < <(sqlite3 -separator ' ' "$index" \
    "SELECT message_id, channel_id FROM files ORDER BY CAST(message_id AS INTEGER) DESC LIMIT 1")
trashed_msg=$(sqlite3 "$index" "SELECT message_id FROM files ORDER BY CAST(message_id AS INTEGER) DESC LIMIT 1 OFFSET 1")
mine=$("$qvctl" fm mkdir Mine)
"$qvctl" fm mv --message "$moved_msg" --channel "$peer" --to "$mine" >"$work/out/mv.out" 2>&1 || fail "fm mv"
"$qvctl" fm rm --message "$trashed_msg" --channel "$peer" >"$work/out/rm.out" 2>&1 || fail "fm rm"

"$qvctl" phone import --phone "$phone" >"$work/out/second.out" 2>"$work/out/second.err" || fail "the second import"
grep -q '^status done ' "$work/out/second.out" || fail "the second import did not end done"
python3 - "$index" "$moved_msg" "$trashed_msg" "$mine" <<'PY' || fail "the index after the second import"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
moved, trashed, mine = sys.argv[2], sys.argv[3], sys.argv[4]
rows = db.execute("SELECT message_id, file_name, parent_id, status FROM files").fetchall()
ids = [r[0] for r in rows]
assert len(ids) == len(set(ids)) == 150, (len(ids), len(set(ids)))
names = sorted(r[1] for r in rows)
expected = sorted([f"IMG_{n}.jpg" for n in range(1, 149)] + ["VID_1.mp4", "VID_1.mp4"])
assert names == expected, [n for n in names if n not in expected]
by_id = {r[0]: r for r in rows}
assert by_id[moved][2] == mine and by_id[moved][3] == "active", by_id[moved]
assert by_id[trashed][3] == "deleted", by_id[trashed]
owned = db.execute("SELECT count(*) FROM smartphone_import_messages").fetchone()[0]
assert owned == 150, owned
PY

"$qvctl" phone import --phone "$phone" >"$work/out/third.out" 2>"$work/out/third.err" || fail "the third import"
grep -q -E '^status done scanned [0-9]+ imported 0 ' "$work/out/third.out" || fail "the third import imported something"
"$qvctl" fm counters check >"$work/out/counters.out" 2>&1 || fail "fm counters check"
"$qvctl" --json phone devices >"$work/out/devices.out" || fail "phone devices"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d) == 1 and d[0]["device_name"] == "Pixel 7", d
assert d[0]["last_result"].startswith("Importati 0"), d' "$work/out/devices.out" || fail "the device list"
echo "phone import shell checks passed"
