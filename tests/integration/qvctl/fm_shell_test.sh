#!/usr/bin/env bash
# Drives `qvctl fm` as a person would from a shell: a database made by qvctl, rows added with sqlite3.
# Usage: fm_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

fm init init || fail "fm init"
[ "$(sqlite3 "$db" 'PRAGMA user_version')" = 203 ] || fail "fm init leaves user_version 203"
[ "$(sqlite3 "$db" "SELECT id FROM folders WHERE parent_folders IS NULL")" = 0000000000 ] || fail "the root row"
# A relative --db lies in the folder qvctl was started in, not in the data root it works in.
(cd "$work" && fm relative init --db relative.db) || fail "fm init --db relative.db"
[ -f "$work/relative.db" ] || fail "a relative --db lies in the starting folder"

# A folder of 60 files: a third without a name, the rest sharing four names; 30 subfolders, some nameless.
{
    echo "BEGIN;"
    echo "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('aaaaaaaaaa', 'Nulls', '', '0000000000', 'folder', 'active');"
    for i in $(seq 1 60); do
        if [ $((i % 3)) -eq 0 ]; then name=NULL; else name="'same$((i % 4)).bin'"; fi
        echo "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, status) VALUES ('$((1000 + i))', '-100$((i % 2))', $i, $name, 'aaaaaaaaaa', 'active');"
    done
    for i in $(seq 10 39); do
        if [ $((i % 4)) -eq 0 ]; then name=NULL; else name="'sub$((i % 3))'"; fi
        echo "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('bbbbbbbb$i', $name, '', 'aaaaaaaaaa', 'folder', 'active');"
    done
    echo "COMMIT;"
} | sqlite3 "$db" || fail "rows added with sqlite3"

# --all over NULL names ends and lists each row once, both ways, for files and for folders.
for dir in "" --desc; do
    for sort in name ext date; do
        fm "files$dir$sort" ls --folder aaaaaaaaaa --sort "$sort" --limit 7 --all --json $dir || fail "ls --all $sort $dir"
        python3 - "$work/out/files$dir$sort.out" <<'PY' || fail "ls --all $sort $dir lists each file once"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
keys = [(r["message_id"], r["channel_id"]) for r in rows]
want = {(str(1000 + i), "-100%d" % (i % 2)) for i in range(1, 61)}
assert len(keys) == 60 and set(keys) == want, (len(keys), len(set(keys)))
assert sum(1 for r in rows if r["file_name"] is None) == 20
assert not any("next_cursor" in r for r in rows)
PY
    done
    fm "folders$dir" ls --folder aaaaaaaaaa --folders --limit 4 --all --json $dir || fail "ls --folders --all $dir"
    python3 - "$work/out/folders$dir.out" <<'PY' || fail "ls --folders --all $dir lists each folder once"
import json, sys
ids = [json.loads(line)["id"] for line in open(sys.argv[1])]
assert sorted(ids) == ["bbbbbbbb%d" % i for i in range(10, 40)], ids
PY
done

# A three-part set straddles pages of two rows: each page lists it, --all shows it once.
sqlite3 "$db" "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES
    ('cccccccccc', 'Sets', '', '0000000000', 'folder', 'active');
    INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, status) VALUES
    ('7001', '-1001', 5, 'a.bin', 'cccccccccc', 'active'),
    ('7002', '-1001', 100, 'movie.mkv.001', 'cccccccccc', 'active'),
    ('7003', '-1001', 100, 'movie.mkv.002', 'cccccccccc', 'active'),
    ('7004', '-1001', 7, 'movie.mkv.003', 'cccccccccc', 'active'),
    ('7005', '-1001', 1, 'z.bin', 'cccccccccc', 'active')" || fail "a multi-part set added with sqlite3"
fm sets ls --folder cccccccccc --limit 2 --all --json || fail "ls --all over a set"
python3 - "$work/out/sets.out" <<'PY' || fail "ls --all shows a set once"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
names = [r["file_name"] for r in rows]
assert names == ["a.bin", "movie.mkv", "z.bin"], names
assert rows[1]["channel_id"] == "qvmulti" and rows[1]["peso"] == 207, rows[1]
PY

# Without --all a page ends with its cursor, and the cursor continues where the page stopped.
fm page ls --folder aaaaaaaaaa --limit 25 --json || fail "ls one page"
[ "$(wc -l <"$work/out/page.out")" -eq 26 ] || fail "25 rows and the cursor line"
cursor=$(tail -n 1 "$work/out/page.out" | python3 -c 'import json, sys; print(json.load(sys.stdin)["next_cursor"])')
fm rest ls --folder aaaaaaaaaa --limit 100 --json --cursor="$cursor" || fail "ls --cursor=T"
[ "$(cat "$work/out/page.out" "$work/out/rest.out" | grep -c message_id)" -eq 60 ] || fail "the two pages hold every row"
[ "$(cat "$work/out/page.out" "$work/out/rest.out" | grep message_id | sort -u | wc -l)" -eq 60 ] || fail "no row twice"

# Search, path and statistics.
fm search search same1 --json || fail "search"
[ "$(grep -c '"kind":"file"' "$work/out/search.out")" -eq 10 ] || fail "search finds the ten same1.bin files"
fm path path --folder bbbbbbbb11 --json || fail "path"
grep -q '"path":"Nulls/sub2"' "$work/out/path.out" || fail "path text"
fm stats stats --folder aaaaaaaaaa --json || fail "stats"
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert (s["folders_total"], s["files_total"], s["bytes_total"]) == (30, 60, 1830), s' \
    "$work/out/stats.out" || fail "stats totals"

# Counters: rows added by sqlite3 moved only the direct counters, so the check finds the subtree ones off.
sqlite3 "$db" "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, status) VALUES
    ('5001', '-1001', 7, 'deep.bin', 'bbbbbbbb11', 'active'), ('5002', '-1001', 9, 'sib.bin', 'bbbbbbbb12', 'active')" ||
    fail "files in two subfolders"
# Folder rows carry the totals counted from the files, whatever the stale counters say: the subtree's, or
# with --direct the folder's own.
fm live ls --folders --json || fail "ls --folders at the root"
fm direct ls --folders --direct --json || fail "ls --folders --direct"
python3 - "$work/out/live.out" "$work/out/direct.out" <<'PY' || fail "ls --folders gives live totals"
import json, sys
def totals(path):
    return {r["id"]: (r["files"], r["bytes"]) for r in map(json.loads, open(path))}
live, direct = totals(sys.argv[1]), totals(sys.argv[2])
assert live["aaaaaaaaaa"] == (62, 1846) and direct["aaaaaaaaaa"] == (60, 1830), (live, direct)
assert live["cccccccccc"] == direct["cccccccccc"] == (5, 213), (live, direct)
PY
set +e
fm check_stale counters check --json
rc_stale=$?
set -e
[ "$rc_stale" -eq 1 ] || fail "counters check exits 1 while counters differ ($rc_stale)"
grep -q '"column":"subtree_files_active_count"' "$work/out/check_stale.out" || fail "check names the differing column"
fm rebuild_all counters rebuild || fail "counters rebuild"
grep -qx "Contatori ricostruiti correttamente." "$work/out/rebuild_all.out" || fail "rebuild message"
fm check_clean counters check || fail "counters check after a rebuild"

# A rebuild from a subfolder leaves a corrupted sibling untouched, and mends its own subtree.
sqlite3 "$db" "UPDATE folders SET subtree_files_active_count = 12345 WHERE id IN ('bbbbbbbb11', 'bbbbbbbb12')"
fm rebuild_from counters rebuild --from bbbbbbbb11 || fail "counters rebuild --from"
[ "$(sqlite3 "$db" "SELECT subtree_files_active_count FROM folders WHERE id = 'bbbbbbbb11'")" = 1 ] ||
    fail "the start folder is recounted"
[ "$(sqlite3 "$db" "SELECT subtree_files_active_count FROM folders WHERE id = 'bbbbbbbb12'")" = 12345 ] ||
    fail "the corrupted sibling is left as it was"
set +e
fm check_sibling counters check
rc_sibling=$?
set -e
[ "$rc_sibling" -eq 1 ] || fail "the sibling still differs"
fm repair counters repair --around bbbbbbbb12 || fail "counters repair --around"
fm check_repaired counters check || fail "counters check after the local repair"

# Bad arguments and unknown ids exit 2.
set +e
fm bad_folder ls --folder ffffffffff
rc_folder=$?
fm bad_limit ls --folder aaaaaaaaaa --limit many
rc_limit=$?
fm bad_command frobnicate
rc_command=$?
fm bad_around counters repair --around ffffffffff
rc_around=$?
fm bad_from counters rebuild --from ffffffffff
rc_from=$?
set -e
[ "$rc_folder" -eq 2 ] && [ "$rc_limit" -eq 2 ] && [ "$rc_command" -eq 2 ] && [ "$rc_around" -eq 2 ] && [ "$rc_from" -eq 2 ] ||
    fail "bad arguments exit 2 ($rc_folder $rc_limit $rc_command $rc_around $rc_from)"
echo "qvctl fm shell checks passed"
