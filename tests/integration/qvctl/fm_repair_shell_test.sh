#!/usr/bin/env bash
# The File Manager's repair tools through `qvctl fm`, checked with sqlite3 as a person would.
# Usage: fm_repair_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

fm init init || fail "fm init"
fm mkdir mkdir F || fail "mkdir"
f=$(cat "$work/out/mkdir.out")
file_row 1 "$f" a.mkv
file_row 2 "$f" b.MKV
file_row 3 "$f" c.pdf
file_row 4 "$f" README
fm sort sort-ext --folder "$f" || fail "sort-ext"
grep -qx "moved: 4" "$work/out/sort.out" || fail "sort-ext moves four units"
got=$(q "SELECT group_concat(n, ',') FROM (SELECT d.name || '(' || COUNT(*) || ')' AS n FROM files x
         JOIN folders d ON d.id = x.parent_id WHERE d.parent_folders = '$f' GROUP BY d.name ORDER BY d.name)")
[ "$got" = "MKV(2),PDF(1),SENZA_ESTENSIONE(1)" ] || fail "sort-ext folders: $got"
fm check counters check || fail "counters check after sort-ext"
fm none sort-ext --folder 9999999999 && fail "an unknown folder is refused"


# Tree restore: the caption's path is rebuilt below the restored folder.
fm mkdir-g mkdir G || fail "mkdir G"
g=$(cat "$work/out/mkdir-g.out")
file_row 10 "$g" film.mkv 1 "Path: A/B"
file_row 11 "$g" note.txt
fm restore --json restore-tree --folder "$g" || fail "restore-tree"
[ "$(field restore '$.moved')" = 1 ] && [ "$(field restore '$.total')" = 1 ] &&
    [ "$(field restore '$.skipped')" = 0 ] && [ "$(field restore '$.ok')" = 1 ] &&
    [ "$(field restore '$.canceled')" = 0 ] || fail "restore-tree result: $(cat "$work/out/restore.out")"
got=$(q "SELECT b.name || '<' || a.name || '<' || (a.parent_folders = '$g') FROM files x
         JOIN folders b ON b.id = x.parent_id JOIN folders a ON a.id = b.parent_folders WHERE x.message_id = '10'")
[ "$got" = "B<A<1" ] || fail "film.mkv is not in G/A/B: $got"
fm restore2 --json restore-tree --folder "$g" || fail "second restore-tree"
[ "$(field restore2 '$.total')" = 0 ] && [ "$(field restore2 '$.reason')" = no_paths ] ||
    fail "a second restore-tree plans nothing: $(cat "$work/out/restore2.out")"
fm check2 counters check || fail "counters check after restore-tree"
# A caption path that climbs out of the folder plans nothing and moves nothing.
fm mkdir-u mkdir U || fail "mkdir U"
u=$(cat "$work/out/mkdir-u.out")
file_row 12 "$u" up.mkv 1 "Path: ../.."
fm rebuildu counters rebuild || fail "counters rebuild before the .. restore"
fm restore3 --json restore-tree --folder "$u" || fail "restore-tree over .."
[ "$(field restore3 '$.total')" = 0 ] && [ "$(field restore3 '$.moved')" = 0 ] ||
    fail "a path naming .. plans nothing: $(cat "$work/out/restore3.out")"
[ "$(q "SELECT parent_id FROM files WHERE message_id = '12'")" = "$u" ] || fail "up.mkv stays in U"
fm check3 counters check || fail "counters check after the .. restore"

# Integrity: a set with a missing part, then the cleanup of its orphan parts.
fm mkdir-h mkdir H || fail "mkdir H"
h=$(cat "$work/out/mkdir-h.out")
file_row 21 "$h" movie.mkv.001
file_row 22 "$h" movie.mkv.002
file_row 24 "$h" movie.mkv.004
fm scan --json integrity --folder "$h" || fail "integrity"
[ "$(field scan '$.issues_count')" = 1 ] && [ "$(field scan '$.issues[0].missing_indexes')" = "[3]" ] &&
    [ "$(field scan '$.issues[0].reason')" = missing_parts ] && [ "$(field scan '$.orphan_parts_count')" = 3 ] ||
    fail "integrity report: $(cat "$work/out/scan.out")"
fm top --json integrity --folder 0000000000 --no-subfolders || fail "integrity --no-subfolders"
[ "$(field top '$.problem_count')" = 0 ] || fail "the root alone holds no part: $(cat "$work/out/top.out")"
fm clean --json integrity cleanup --rowids 0 abc --orphans -1001:21 -1001:22 -1001:24 || fail "integrity cleanup"
[ "$(field clean '$.db_duplicate_rows_requested')" = 0 ] && [ "$(field clean '$.orphan_parts_marked_deleted')" = 3 ] ||
    fail "integrity cleanup result: $(cat "$work/out/clean.out")"
[ "$(q "SELECT COUNT(*) FROM files WHERE parent_id = '$h' AND status = 'deleted'")" = 3 ] || fail "parts not trashed"
fm check3 counters check || fail "counters check after the integrity cleanup"
fm bad integrity cleanup --orphans 5 && fail "an orphan that is no pair is refused"

# Duplicates need equal content: two poster.jpg of other sizes share a name only; two equal x.mkv are copies.
fm mkdir-r mkdir R || fail "mkdir R"
r=$(cat "$work/out/mkdir-r.out")
for sub in a b c; do
    fm "mkdir-$sub" mkdir --parent "$r" "$sub" || fail "mkdir R/$sub"
done
file_row 31 "$(cat "$work/out/mkdir-a.out")" poster.jpg 10
file_row 32 "$(cat "$work/out/mkdir-b.out")" poster.jpg 20
fm posters --json dupes --folder "$r" || fail "dupes over the posters"
[ "$(grep -c '"kind":"same_name"' "$work/out/posters.out")" = 2 ] && ! grep -q '"kind":"duplicate"' "$work/out/posters.out" ||
    fail "posters of two sizes are same_name only: $(cat "$work/out/posters.out")"
file_row 33 "$(cat "$work/out/mkdir-c.out")" x.mkv 7
file_row 34 "$(cat "$work/out/mkdir-c.out")" x.mkv 7
fm copies --json dupes --folder "$r" || fail "dupes over the copies"
[ "$(grep -c '"kind":"duplicate"' "$work/out/copies.out")" = 1 ] && grep -q '"file_name":"x.mkv"' "$work/out/copies.out" ||
    fail "two equal x.mkv give one duplicate: $(cat "$work/out/copies.out")"

# empty-folders --delete still deletes every empty folder below the folder.
fm rebuild5 counters rebuild || fail "counters rebuild after the rows written by hand"
fm mkdir-e mkdir --parent "$r" E1 && fm mkdir-e2 mkdir --parent "$(cat "$work/out/mkdir-e.out")" E2 || fail "mkdir E1/E2"
fm empties --json empty-folders --folder "$r" || fail "empty-folders"
[ "$(grep -c '"id"' "$work/out/empties.out")" = 1 ] || fail "one top-most empty folder: $(cat "$work/out/empties.out")"
fm emptied empty-folders --folder "$r" --delete || fail "empty-folders --delete"
[ "$(q "SELECT status FROM folders WHERE id = '$(cat "$work/out/mkdir-e.out")'")" = deleted ] &&
    [ "$(q "SELECT status FROM folders WHERE id = '$(cat "$work/out/mkdir-e2.out")'")" = deleted ] ||
    fail "E1 and E2 deleted: $(cat "$work/out/emptied.out")"
[ "$(q "SELECT COUNT(*) FROM folders WHERE parent_folders = '$r' AND status = 'active'")" = 3 ] ||
    fail "a, b and c stay"
fm check4 counters check || fail "counters check after the empty-folder deletion"
echo "ok"
