#!/usr/bin/env bash
# The upload toolkit through `qvctl upload`: tunables as read, watched folders of an index, the folder walk
# and the source probe, checked as a person would.
# Usage: upload_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"

up() {
    local name=$1
    shift
    timeout 60 "$qvctl" upload "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

# Tunables: clamped as read, and the bot limit one byte under 4000 parts.
QUIVERLY_UPLOAD_WORKERS=99 QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB=2000 timeout 60 "$qvctl" --json upload tunables \
    >"$work/out/tunables.out" 2>"$work/out/tunables.err" || fail "upload tunables --json"
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["QUIVERLY_UPLOAD_WORKERS"] == 8, d["QUIVERLY_UPLOAD_WORKERS"]
assert d["BOT_FILE_MAX"] == 2097151999, d["BOT_FILE_MAX"]
assert d["QUIVERLY_UPLOAD_BOT_LANE"] is True
assert d["QUIVERLY_UPLOAD_STALL_TIMEOUT"] == 180
' "$work/out/tunables.out" || fail "the tunables show the clamped workers and BOT_FILE_MAX"

# The walk lists only a.mkv: no junk name, no link, nothing inside an alias folder.
watch="$work/watch"
mkdir -p "$watch/.quiverly_upload_x"
echo a >"$watch/a.mkv"
echo t >"$watch/Thumbs.db"
echo o >"$work/outside.mkv"
ln -s "$work/outside.mkv" "$watch/link.mkv"
echo b >"$watch/.quiverly_upload_x/b.mkv"
up walk walk --folder "$watch" || fail "upload walk"
[ "$(grep -c '^file ' "$work/out/walk.out")" = 1 ] || fail "one file listed"
grep -qx "file $watch/a.mkv" "$work/out/walk.out" || fail "a.mkv listed"
grep -qx "dir $watch" "$work/out/walk.out" || fail "the folder's marker listed"

# Saving one folder and channel twice keeps one row: the second options, the first channel name.
db="$work/index/database.db"
mkdir -p "$work/index"
up add1 folder add --db "$db" --folder "$watch" --channel -1001234 --channel-name "Films" --skip nfo,srt ||
    fail "upload folder add"
id1=$(cat "$work/out/add1.out")
up add2 folder add --db "$db" --folder "$watch/" --channel -1001234 --channel-name "Altro" --no-streamable \
    --forward -1005,-1006 --bot-parallel 7 || fail "second upload folder add"
[ "$(cat "$work/out/add2.out")" = "$id1" ] || fail "the second add names the same row"
[ "$(sqlite3 "$db" 'SELECT COUNT(*) FROM upload_path')" = 1 ] || fail "one row"
[ "$(sqlite3 "$db" 'SELECT channel_name, streamable, forward_ids, bot_parallel_limit FROM upload_path')" = \
    "Films|0|-1005,-1006|7" ] || fail "second call's options, first call's channel name"
timeout 60 "$qvctl" --json upload folder list --db "$db" >"$work/out/list.out" 2>"$work/out/list.err" ||
    fail "upload folder list --json"
python3 -c '
import json, sys
rows = json.load(open(sys.argv[1]))
assert len(rows) == 1 and rows[0]["channel_name"] == "Films" and rows[0]["skip_extensions"] is None, rows
assert set(rows[0]) >= {"id", "folder_path", "channel_id", "exclude_mode", "forward_ids", "save_on_db_extensions"}
' "$work/out/list.out" || fail "the list carries the row's columns"
up rm folder rm --db "$db" "$id1" || fail "upload folder rm"
[ "$(sqlite3 "$db" 'SELECT COUNT(*) FROM upload_path')" = 0 ] || fail "the row is gone"
if up rm2 folder rm --db "$db" "$id1"; then fail "removing it again fails"; fi

# An older upload_path (fast_upload and forward_ids) keeps its rows and forward ids and gains the current
# columns; a second run changes nothing.
old="$work/old/database.db"
mkdir -p "$work/old"
sqlite3 "$old" "CREATE TABLE upload_path (id INTEGER PRIMARY KEY, channel_name TEXT, channel_id INTEGER,
    folder_path TEXT, streamable INTEGER, insert_path INTEGER, skip_extensions TEXT, include_extensions TEXT,
    exclude_mode INTEGER, forward_ids TEXT, fast_upload INTEGER, created_at TEXT);
    INSERT INTO upload_path VALUES (1, 'Films', -1001, '/data/films', 1, 1, '', '', 1, '-1002,-1003', 1,
    '2025-01-01 00:00:00'), (2, 'Serie', -1004, '/data/serie', 0, 0, 'nfo', '', 1, '', 0, '2025-02-01 00:00:00');"
up old1 folder list --db "$old" || fail "upload folder list on the old layout"
[ "$(sqlite3 "$old" "SELECT COUNT(*) FROM pragma_table_info('upload_path') WHERE name = 'fast_upload'")" = 0 ] ||
    fail "fast_upload is gone"
[ "$(sqlite3 "$old" "SELECT COUNT(*) FROM pragma_table_info('upload_path') WHERE name IN ('bot_parallel_limit',
    'save_on_db_extensions', 'updated_at')")" = 3 ] || fail "the current columns are there"
[ "$(sqlite3 "$old" 'SELECT id, forward_ids FROM upload_path ORDER BY id')" = $'1|-1002,-1003\n2|' ] ||
    fail "the rows keep their forward ids"
before=$(sqlite3 "$old" '.dump upload_path')
up old2 folder list --db "$old" || fail "second upload folder list"
[ "$(sqlite3 "$old" '.dump upload_path')" = "$before" ] || fail "a second run changes nothing"
cmp -s "$work/out/old1.out" "$work/out/old2.out" || fail "both runs list the same"

# The probe: a local folder is not remote; the same files on an rclone mount are.
timeout 60 "$qvctl" --json upload probe --folder "$watch" >"$work/out/probe.out" 2>"$work/out/probe.err" ||
    fail "upload probe"
python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert p["remote_fs"] is False, p
assert p["profile"] in ("balanced", "aggressive", "conservative")
for key in ("mountpoint", "fstype", "source", "sample", "read_bps", "read_mibs", "io_pressure_avg10",
            "mem_available_ratio", "swap_used_ratio", "swap_io_pages_per_sec", "reasons", "max_bot_parallel",
            "start_bot_parallel", "bot_part_blocks", "client_part_blocks", "upload_workers"):
    assert key in p, key
' "$work/out/probe.out" || fail "a local folder is not remote"

if ! command -v rclone >/dev/null || [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
    echo "SKIP: the rclone probe check needs rclone, fusermount3 and /dev/fuse" >&2
    exit 0
fi
mnt="$work/mnt"
mkdir -p "$mnt"
rclone mount ":local:$watch" "$mnt" --config /dev/null >"$work/out/rclone.out" 2>&1 &
rclone_pid=$!
pids+=("$rclone_pid")
mounted=""
for _ in $(seq 1 100); do
    if grep -q " $mnt fuse.rclone " /proc/mounts; then
        mounted=1
        break
    fi
    sleep 0.1
done
if [ -z "$mounted" ]; then
    kill "$rclone_pid" 2>/dev/null || true
    echo "SKIP: rclone could not mount here" >&2
    exit 0
fi
timeout 60 "$qvctl" --json upload probe --folder "$mnt" >"$work/out/rprobe.out" 2>"$work/out/rprobe.err" || {
    fusermount3 -u "$mnt" || true
    fail "upload probe on the rclone mount"
}
fusermount3 -u "$mnt" || kill "$rclone_pid" 2>/dev/null || true
wait "$rclone_pid" 2>/dev/null || true
python3 -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert p["remote_fs"] is True, p
assert p["profile"] == "conservative", p
assert "filesystem remoto fuse.rclone" in p["reasons"], p["reasons"]
' "$work/out/rprobe.out" || fail "the rclone mount is remote and conservative"
