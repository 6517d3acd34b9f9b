#!/usr/bin/env bash
# The TMDB duplicate cleaner from a shell: libraries A and B share N films (one folder each, the same
# TMDB ids) and "Special (2001)", whose folder in B also holds another B film in a subfolder; the root
# holds the person's own folder eliminazione_massiva_B with a file. `qvctl media duplicates find` groups
# them; a `delete --filesystem` of B's copies killed with SIGKILL after 40 items, then a second one of
# what is still catalogued, leave every moved folder once in the trash under a batch of this run, the
# subfolder's film and the person's folder untouched, A whole and the counters right.
# Usage: media_duplicates_shell_test.sh QVCTL [FILMS]
set -euo pipefail

qvctl=$1
n=${2:-1000}
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

fm init init || fail "fm init"
fm a mkdir A || fail "mkdir A"
root_a=$(cat "$work/out/a.out")
fm b mkdir B || fail "mkdir B"
root_b=$(cat "$work/out/b.out")
fm mine mkdir eliminazione_massiva_B || fail "mkdir eliminazione_massiva_B"
mine=$(cat "$work/out/mine.out")
file_row 900001 "$mine" "appunti.txt" 10

q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n)
   INSERT INTO folders (id, name, parent_folders, type, status)
   SELECT printf('a%09d', i), printf('Film %04d (2001)', i), '$root_a', 'folder', 'active' FROM k
   UNION ALL SELECT printf('b%09d', i), printf('Film %04d (2001)', i), '$root_b', 'folder', 'active' FROM k"
q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n)
   INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
   SELECT printf('%d', i), '-1001', 100, printf('Film %04d (2001).mkv', i), '2024', '', printf('a%09d', i),
          'file', 'mkv', 'active' FROM k
   UNION ALL SELECT printf('%d', 100000 + i), '-1001', 100, printf('Film %04d (2001).mkv', i), '2024', '',
          printf('b%09d', i), 'file', 'mkv', 'active' FROM k"
q "INSERT INTO folders (id, name, parent_folders, type, status) VALUES
   ('asp0000001', 'Special (2001)', '$root_a', 'folder', 'active'),
   ('bsp0000001', 'Special (2001)', '$root_b', 'folder', 'active'),
   ('bsx0000001', 'Extra', 'bsp0000001', 'folder', 'active')"
file_row 200001 asp0000001 "Special (2001).mkv" 100
file_row 200002 bsp0000001 "Special (2001).mkv" 100
file_row 300001 bsx0000001 "Inner (2003).mkv" 100
fm rebuild counters rebuild || fail "counters rebuild"

media add_a library add --name A --type movie --folder "$root_a" || fail "library add A"
lib_a=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add_a.out")
media add_b library add --name B --type movie --folder "$root_b" || fail "library add B"
lib_b=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add_b.out")

# The catalogue by SQL: one movie per file, TMDB 10000+i for the films, 7 for Special, 99 for Inner.
sqlite3 "$mdb" "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n)
  INSERT INTO media_items (library_id, type, title, sort_title, year, folder_id, file_channel_id, file_message_id,
                           file_name, path, size, created_at, updated_at)
  SELECT $lib_a, 'movie', printf('Film %04d', i), printf('Film %04d', i), 2001, printf('a%09d', i), '-1001',
         printf('%d', i), printf('Film %04d (2001).mkv', i), '/A', 100, 't', 't' FROM k
  UNION ALL SELECT $lib_b, 'movie', printf('Film %04d', i), printf('Film %04d', i), 2001, printf('b%09d', i),
         '-1001', printf('%d', 100000 + i), printf('Film %04d (2001).mkv', i), '/B', 100, 't', 't' FROM k;
  INSERT INTO media_items (library_id, type, title, sort_title, year, folder_id, file_channel_id, file_message_id,
                           file_name, path, size, created_at, updated_at) VALUES
  ($lib_a, 'movie', 'Special', 'Special', 2001, 'asp0000001', '-1001', '200001', 'Special (2001).mkv', '/A', 100, 't', 't'),
  ($lib_b, 'movie', 'Special', 'Special', 2001, 'bsp0000001', '-1001', '200002', 'Special (2001).mkv', '/B', 100, 't', 't'),
  ($lib_b, 'movie', 'Inner', 'Inner', 2003, 'bsx0000001', '-1001', '300001', 'Inner (2003).mkv', '/B', 100, 't', 't');
  INSERT INTO media_external_ids (item_id, provider, provider_id, created_at)
  SELECT id, 'tmdb', CASE WHEN title = 'Special' THEN '7' WHEN title = 'Inner' THEN '99'
                          ELSE CAST(10000 + CAST(substr(title, 6) AS INTEGER) AS TEXT) END, 't' FROM media_items;"

timeout 300 "$qvctl" media duplicates find >"$work/out/find.out" 2>"$work/out/find.err" || fail "duplicates find"
grep -q "^groups $((n + 1)) items $((n * 2 + 2)) report .*quiverly_tmdb_duplicates_.*\.json$" "$work/out/find.out" ||
    fail "the groups: $(cat "$work/out/find.out")"
media findj duplicates find || fail "duplicates find --json"
check findj "assert d['group_count'] == $n + 1 and all(g['items'][0]['library_name'] == 'A' for g in d['groups']), d['group_count']"

ids=$(sqlite3 "$mdb" "SELECT group_concat('--item ' || id, ' ') FROM media_items WHERE library_id = $lib_b AND title <> 'Inner'")
# shellcheck disable=SC2086
"$qvctl" media duplicates delete $ids --filesystem >"$work/out/del1.out" 2>"$work/out/del1.err" &
pid=$!
pids+=("$pid")
for _ in $(seq 6000); do
    [ "$(grep -c '^[0-9]*/[0-9]* item ' "$work/out/del1.err" || true)" -ge 40 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
kill -9 "$pid" 2>/dev/null || fail "the first delete was still running after 40 items"
wait "$pid" 2>/dev/null || true
done1=$(grep -c '^[0-9]*/[0-9]* item ' "$work/out/del1.err" || true)
[ "$done1" -ge 40 ] && [ "$done1" -lt $((n + 1)) ] || fail "killed part way: $done1 items"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_duplicate_trash_batches WHERE finalized_at IS NULL")" = 1 ] ||
    fail "the killed job's batch is noted open"

ids=$(sqlite3 "$mdb" "SELECT group_concat('--item ' || id, ' ') FROM media_items WHERE library_id = $lib_b AND title <> 'Inner'")
# shellcheck disable=SC2086
timeout 600 "$qvctl" media duplicates delete $ids --filesystem >"$work/out/del2.out" 2>"$work/out/del2.err" ||
    fail "the second delete: $(tail -5 "$work/out/del2.err")"
check del2 "assert d['status'] == 'completed' and d['remaining_ids'] == [] and d['errors'] == [], (d['status'], d['errors'][:3])"

# Every film folder of B lies once in the trash, below a batch folder of this run; nothing else moved.
batches=$(q "SELECT COUNT(*) FROM folders WHERE name LIKE 'eliminazione_massiva_B %' AND parent_folders = '0000000000' AND status = 'deleted'")
[ "$batches" = 2 ] || fail "two batch folders of this run in the trash, beside the person's: $batches"
moved=$(q "SELECT COUNT(*) FROM folders f JOIN folders p ON p.id = f.parent_folders
           WHERE f.id LIKE 'b%' AND f.id <> 'bsp0000001' AND f.id <> 'bsx0000001' AND f.status = 'deleted'
             AND p.name LIKE 'eliminazione_massiva_B %' AND p.status = 'deleted'")
[ "$moved" = "$n" ] || fail "every film folder of B in a batch: $moved"
[ "$(q "SELECT COUNT(*) FROM folders WHERE name LIKE 'Film % (2001) (%'")" = 0 ] || fail "no folder moved twice"
[ "$(q "SELECT status || ' ' || parent_folders FROM folders WHERE id = 'bsp0000001'")" = "active $root_b" ] ||
    fail "Special's folder in B stays"
[ "$(q "SELECT status || ' ' || parent_id FROM files WHERE message_id = '300001'")" = "active bsx0000001" ] ||
    fail "the subfolder's film stays in its folder"
[ "$(q "SELECT status FROM files WHERE message_id = '200002'")" = deleted ] || fail "Special's own file of B is trashed"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_items WHERE title = 'Inner'")" = 1 ] ||
    fail "the subfolder's film stays in B's catalogue"
[ "$(q "SELECT status || ' ' || parent_folders FROM folders WHERE id = '$mine'")" = "active 0000000000" ] ||
    fail "the person's eliminazione_massiva_B stays"
[ "$(q "SELECT status || ' ' || parent_id FROM files WHERE message_id = '900001'")" = "active $mine" ] ||
    fail "the person's file stays"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_items WHERE library_id = $lib_b")" = 1 ] ||
    fail "B's copies are gone from the catalogue"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_items WHERE library_id = $lib_a")" = $((n + 1)) ] || fail "A is whole"
[ "$(q "SELECT COUNT(*) FROM files WHERE CAST(message_id AS INTEGER) BETWEEN 1 AND $n AND status = 'active'")" = "$n" ] ||
    fail "A's files are active"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_duplicate_trash_batches WHERE finalized_at IS NULL")" = 0 ] ||
    fail "no open batch"
fm check counters check || fail "fm counters check: $(cat "$work/out/check.out")"
echo "ok"
