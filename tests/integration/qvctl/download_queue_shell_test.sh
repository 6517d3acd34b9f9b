#!/usr/bin/env bash
# The persistent download queue from a shell over a simulated store: three jobs queued, a run killed with
# kill -9 while a slowed 8 MiB job runs (the job stays `running`), a second run that resumes it and ends
# with every file equal to its source, a retry of a done job refused, and an empty destination refused.
# Usage: download_queue_shell_test.sh QVCTL QV_TGSIM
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
mkdir -p "$work/files" "$work/got"
head -c $((8 * mib)) /dev/urandom >"$work/files/big.mkv"
head -c 70000 /dev/urandom >"$work/files/one.bin"
printf 'small text' >"$work/files/two.txt"
for f in big.mkv one.bin two.txt; do
    "$tgsim" post file "$channel" "$work/files/$f" --as "$phone" --document >/dev/null
done

login_account "$phone"
dest=$("$qvctl" fm mkdir D)
"$qvctl" channel scan --phone "$phone" --channel "$channel" --folder "$dest" \
    >"$work/out/scan.out" 2>"$work/out/scan.err" || fail "channel scan"
index="$QUIVERLY_DATA_DIR/database.db"
stored=$(sqlite3 "$index" "SELECT channel_id FROM files WHERE file_name = 'big.mkv'")
ids=()
for f in big.mkv one.bin two.txt; do
    message=$(sqlite3 "$index" "SELECT message_id FROM files WHERE file_name = '$f'")
    [ -n "$message" ] || fail "$f is not indexed"
    priority=0
    [ "$f" = big.mkv ] && priority=5
    id=$("$qvctl" download queue add --message "$message" --channel "$stored" --dest "$work/got/$f" \
        --bots 0 --priority "$priority") || fail "queue add $f"
    ids+=("$id")
done
queue_db="$QUIVERLY_DATA_DIR/download_queue.db"
[ "$(sqlite3 "$queue_db" "SELECT COUNT(*) FROM pragma_table_info('download_jobs')")" = 23 ] || fail "not 23 columns"
[ "$(sqlite3 "$queue_db" "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_download_jobs_%'")" = 4 ] ||
    fail "not four indexes"

# An empty destination is refused and adds no row.
set +e
"$qvctl" download queue add --message 1 --channel "$stored" --dest '' >"$work/out/empty.out" 2>"$work/out/empty.err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "an empty destination exits $rc"
grep -q -F "Destinazione download mancante" "$work/out/empty.err" || fail "the empty destination's text"
[ "$(sqlite3 "$queue_db" "SELECT COUNT(*) FROM download_jobs")" = 3 ] || fail "a row was added for ''"

# The big job runs first (priority 5) and slowly; kill -9 once blocks are on disk.
"$tgsim" faults add --account "$phone" --method upload.getFile --action delay:400 --times -1 >/dev/null
"$qvctl" download queue run --phone "$phone" >"$work/out/killed.out" 2>"$work/out/killed.err" &
pid=$!
pids+=("$pid")
parts="$work/got/.big.mkv.qvparts"
for _ in $(seq 1 600); do
    [ "$(find "$parts" -name 'part_*' 2>/dev/null | wc -l)" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || fail "the slowed run ended by itself"
    sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pids=()
"$tgsim" faults clear >/dev/null
"$qvctl" download queue list >"$work/out/list_killed.out" || fail "queue list"
grep -q -E "^${ids[0]} running " "$work/out/list_killed.out" || fail "the killed job is not running"
[ ! -e "$work/got/big.mkv" ] || fail "a partial file reached the destination"

"$qvctl" download queue run --phone "$phone" >"$work/out/run.out" 2>"$work/out/run.err" || fail "queue run"
grep -q -E "^${ids[0]} done 8388608/8388608 " "$work/out/run.out" || fail "the resumed job did not report done"
"$qvctl" --json download queue list --all >"$work/out/list.json" || fail "queue list --json"
python3 - "$work/out/list.json" <<'PY' || fail "the jobs after the run"
import json, sys
jobs = json.load(open(sys.argv[1]))
assert len(jobs) == 3, jobs
assert all(len(j) == 23 for j in jobs), jobs[0].keys()
assert all(j["status"] == "done" for j in jobs), [(j["id"], j["status"], j["error"]) for j in jobs]
big = next(j for j in jobs if j["file_name"] == "big.mkv")
assert big["attempts"] == 2 and big["total_bytes"] == 8 * 1024 * 1024, big
PY
for f in big.mkv one.bin two.txt; do
    cmp -s "$work/got/$f" "$work/files/$f" || fail "$f differs from its source"
    [ -z "$(find "$work/got/$f" -perm /111)" ] || fail "$f was written with an execute bit"
done
[ -z "$(find "$work/got" -name '.*')" ] || fail "a hidden folder is left: $(find "$work/got" -name '.*')"

# A done job is never requeued and its file stays.
set +e
"$qvctl" download queue retry "${ids[1]}" >"$work/out/retry.out" 2>"$work/out/retry.err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "retry of a done job exits $rc"
cmp -s "$work/got/one.bin" "$work/files/one.bin" || fail "retry of a done job touched its file"
[ "$("$qvctl" download queue reconcile)" = 0 ] || fail "reconcile changed a done queue"
[ "$("$qvctl" download queue clear)" = 3 ] || fail "clear did not remove the three done jobs"
echo "download queue shell checks passed"
