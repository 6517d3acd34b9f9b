#!/usr/bin/env bash
# A series library kept in line with the file manager through `qvctl media align`, its quick check, the
# sync log and the task queue, on an index made with `qvctl fm` and sqlite3; then the index replaced by an
# empty one, which must not wipe the catalogue.
# Usage: media_align_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

fm init init || fail "fm init"
fm serie mkdir Serie || fail "mkdir Serie"
serie=$(cat "$work/out/serie.out")
fm show mkdir --parent "$serie" "Show (2010)" || fail "mkdir Show (2010)"
show=$(cat "$work/out/show.out")
fm s1 mkdir --parent "$show" "Season 1" || fail "mkdir Season 1"
s1=$(cat "$work/out/s1.out")
for n in 1 2 3; do
    file_row "10$n" "$s1" "Show.S01E0$n.mkv" 100
done

media add library add --name Serie --type series --folder "$serie" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")

media first align --library "$lib" || fail "first align"
check first 'assert (d["added_items"], d["added_series"], d["added_seasons"], d["queued_scrape"], d["filesystem_files"]) == (3, 1, 1, 3, 3), d'
media counts tasks counts --type scrape_metadata || fail "tasks counts"
check counts 'assert d == {"queued": 3}, d'

q "UPDATE files SET status = 'deleted' WHERE message_id = '103'"
media second align --library "$lib" || fail "second align"
check second 'assert d["removed_items"] == 1 and d["added_items"] == 0, d'

media log sync-log || fail "sync-log"
check log 'e = d["events"]
assert len(e) == 2 and e[0]["id"] > e[1]["id"], e
assert [x["operation"] for x in e] == ["align", "align"] and e[0]["removed_items"] == 1 and e[1]["added_items"] == 3, e
assert e[0]["library_name"] == "Serie", e'
media totals sync-log --summary --library "$lib" || fail "sync-log --summary"
check totals 'assert (d["events"], d["added_items"], d["removed_items"]) == (2, 3, 1), d'
media quick preview --library "$lib" || fail "preview"
check quick 'assert d["has_changes"] is False and d["new_files"] == 0 and d["removed_items"] == 0, d'
media manual tasks manual --library "$lib" || fail "tasks manual"
check manual 'assert d == {"items": []}, d'
media repair repair-multipart --library "$lib" || fail "repair-multipart"
check repair 'assert d == {"libraries": 0, "groups": 0, "parts": 0, "removed_physical_items": 0}, d'

# The launcher replaces an unusable index with an empty one: the catalogue must survive it.
for f in "$db" "$db-wal" "$db-shm"; do
    if [ -e "$f" ]; then mv "$f" "$work/old-$(basename "$f")"; fi
done
fm init2 init || fail "fm init on a new file"
set +e
timeout 60 "$qvctl" media align --library "$lib" >"$work/out/empty.out" 2>"$work/out/empty.err"
status=$?
set -e
[ "$status" = 1 ] || fail "an align on an empty index exits 1 (got $status)"
grep -qx "Indice senza file per la libreria Serie: nessun elemento rimosso." "$work/out/empty.out" ||
    fail "the empty index is named: $(cat "$work/out/empty.out" "$work/out/empty.err")"
[ "$(sqlite3 "$mdb" 'SELECT COUNT(*) FROM media_items')" = 4 ] || fail "media_items keeps its 4 rows"
[ "$(sqlite3 "$mdb" 'SELECT COUNT(*) FROM media_sync_events')" = 2 ] || fail "no sync event for the refused run"
media quick2 preview --library "$lib" || fail "preview on an empty index"
check quick2 'assert d["index_empty"] == 1, d'

media allowed align --library "$lib" --allow-empty-index || fail "align --allow-empty-index"
check allowed 'assert (d["removed_items"], d["removed_orphan_seasons"], d["removed_orphan_series"]) == (2, 1, 1), d'
[ "$(sqlite3 "$mdb" 'SELECT COUNT(*) FROM media_items')" = 0 ] || fail "asked for, the catalogue empties"
echo "media align: all checks passed"
