#!/usr/bin/env bash
# The library health checks from a shell: a series library of N series (2 seasons, 10 episodes each on
# TMDB, the last two of season 2 absent, one season's episode 10 airing tomorrow) counted by
# `qvctl media missing`, scans killed with SIGKILL that leave whole reports and whole runs, a mark that
# makes the season's other open episode a single one, and two folders of one series found and merged by
# `qvctl media folder-dupes` through the file manager.
# Usage: media_health_shell_test.sh QVCTL [SERIES]
set -euo pipefail

qvctl=$1
n=${2:-400}
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

fm init init || fail "fm init"
fm serie mkdir Serie || fail "mkdir Serie"
serie=$(cat "$work/out/serie.out")

# The tree and its files by SQL: series s<n>, seasons t<n><s>, episodes 1-10 (season 2: 1-8).
q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n)
   INSERT INTO folders (id, name, parent_folders, type, status)
   SELECT printf('s%09d', i), printf('Show %03d (2001)', i), '$serie', 'folder', 'active' FROM k"
q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n), s(x) AS (VALUES (1), (2))
   INSERT INTO folders (id, name, parent_folders, type, status)
   SELECT printf('t%08d%d', i, x), 'Season ' || x, printf('s%09d', i), 'folder', 'active' FROM k, s"
q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < $n), s(x) AS (VALUES (1), (2)),
   e(y) AS (SELECT 1 UNION ALL SELECT y + 1 FROM e WHERE y < 10)
   INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
   SELECT printf('%d', i * 100 + x * 20 + y), '-1001', 100, printf('Show %03d (2001) S%02dE%02d.mkv', i, x, y),
          '2024', '', printf('t%08d%d', i, x), 'file', 'mkv', 'active'
   FROM k, s, e WHERE NOT (x = 2 AND y > 8)"
fm rebuild counters rebuild || fail "counters rebuild"
fm check0 counters check || fail "the fixture's counters hold"

media add library add --name Serie --type series --folder "$serie" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media align align --library "$lib" || fail "first align"
check align "assert d['added_series'] == $n and d['added_items'] == $n * 18, d"

# The TMDB season lists by SQL: a series id each, seasons of 10, and one season detail airing tomorrow.
tomorrow=$(date -d tomorrow +%F)
sqlite3 "$mdb" "INSERT INTO media_external_ids (item_id, provider, provider_id, created_at)
  SELECT id, 'tmdb', CAST(1000 + CAST(substr(title, 6, 3) AS INTEGER) AS TEXT), 't' FROM media_items WHERE type = 'series';
  INSERT INTO media_metadata (item_id, provider, provider_id, extra_json, created_at, updated_at)
  SELECT id, 'tmdb', '', '{\"seasons\": [{\"season_number\": 1, \"episode_count\": 10}, {\"season_number\": 2, \"episode_count\": 10}]}', 't', 't'
  FROM media_items WHERE type = 'series';"
season=$(sqlite3 "$mdb" "SELECT s.id FROM media_items s WHERE s.type = 'season' AND s.season_number = 2 ORDER BY s.series_key LIMIT 1")
[ -n "$season" ] || fail "a season item for season 2"
detail=$(python3 -c 'import json, sys; print(json.dumps({"episodes": [{"episode_number": e, "name": "Ep %d" % e, "air_date": sys.argv[1] if e == 10 else "2020-01-01"} for e in range(1, 11)]}))' "$tomorrow")
sqlite3 "$mdb" "INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at) VALUES ($season, 'tmdb-season', '$detail', 't', 't')"
episodes=$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_items WHERE type = 'episode'")

timeout 300 "$qvctl" media missing scan --library "$lib" >"$work/out/scan.out" 2>"$work/out/scan.err" || fail "missing scan"
expect="series $n expected $((n * 20)) present $((n * 18)) missing $((n * 2 - 1)) future 1 open $((n * 2 - 2)) resolved 0 rows $((n * 2))"
grep -q "^$expect run [0-9]* report .*quiverly_missing_episodes_.*\.json$" "$work/out/scan.out" ||
    fail "the scan counts: $(cat "$work/out/scan.out")"
reports="$QUIVERLY_DATA_DIR/release/reports/missing_episodes"
[ "$(stat -c %a "$reports/latest_missing_episodes.json")" = 600 ] || fail "latest_missing_episodes.json is 0600"
python3 -c "import json, sys
d = json.load(open(sys.argv[1]))
assert len(d['rows']) == 2 * $n and 'db_run_id' not in d and 'report_path' not in d, len(d['rows'])" \
    "$reports/latest_missing_episodes.json" || fail "the latest report holds every row"

# Scans killed at growing delays leave whole files, whole runs and the catalogue.
for k in 1 2 3 4 5 6 7 8 9 10; do
    "$qvctl" media missing scan --library "$lib" >/dev/null 2>&1 &
    pid=$!
    sleep "$(python3 -c "print(0.15 * $k)")"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for f in "$reports"/*.json; do
        python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$f" || fail "after kill $k: $f is whole JSON"
    done
    bad=$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_missing_episode_runs r WHERE r.row_count <>
        (SELECT COUNT(*) FROM media_missing_episode_rows w WHERE w.run_id = r.id)")
    [ "$bad" = 0 ] || fail "after kill $k: every run holds its rows"
    [ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_items WHERE type = 'episode'")" = "$episodes" ] ||
        fail "after kill $k: the catalogue keeps its episodes"
done

# Marking one of a season's two open episodes leaves the other single, so it no longer counts.
key="$lib|1002|S02|E0009"
media mark missing mark --key "$key" || fail "missing mark"
check mark 'assert d == {"handled": 1}, d'
timeout 300 "$qvctl" media missing scan --library "$lib" >"$work/out/scan2.out" 2>"$work/out/scan2.err" || fail "second scan"
grep -q " open $((n * 2 - 4)) resolved 1 rows $((n * 2)) " "$work/out/scan2.out" || fail "the mark counts: $(cat "$work/out/scan2.out")"
media latest missing latest --library "$lib" || fail "missing latest"
check latest "assert len(d['rows']) == 2 * $n and d['db_run_id'] > 0 and d['summary']['series'] == $n, d.keys()"
media restore missing mark --key "$key" --restore || fail "missing mark --restore"
check restore 'assert d == {"handled": 1}, d'

# Two folders of one series: found by their TMDB id, merged into the first.
fm a mkdir --parent "$serie" "Show X (2019)" || fail "mkdir Show X (2019)"
a=$(cat "$work/out/a.out")
fm b mkdir --parent "$serie" "Show X" || fail "mkdir Show X"
b=$(cat "$work/out/b.out")
fm bs mkdir --parent "$b" "Season 1" || fail "mkdir Show X/Season 1"
bs=$(cat "$work/out/bs.out")
file_row 900001 "$a" "Show X (2019) S01E01.mkv" 100
file_row 900002 "$bs" "Show X S01E02.mkv" 100
file_row 900003 "$bs" "Show X S01E03.mkv" 100
fm y mkdir --parent "$serie" "Show Y" || fail "mkdir Show Y"
fm rebuild2 counters rebuild || fail "counters rebuild"
media align2 align --library "$lib" || fail "align the new folders"
sqlite3 "$mdb" "INSERT INTO media_external_ids (item_id, provider, provider_id, created_at)
  SELECT id, 'tmdb', '7777', 't' FROM media_items WHERE type = 'series' AND title LIKE 'Show X%'"
[ "$(sqlite3 "$mdb" "SELECT COUNT(*) FROM media_external_ids WHERE provider_id = '7777'")" = 2 ] ||
    fail "two series items for the two folders"
timeout 300 "$qvctl" media folder-dupes find --library "$lib" >"$work/out/find.out" 2>"$work/out/find.err" || fail "folder-dupes find"
grep -q "^groups 1 folders 2 series $((n + 2)) report .*quiverly_series_folder_duplicates_.*\.json$" "$work/out/find.out" ||
    fail "one group: $(cat "$work/out/find.out")"
media list folder-dupes list --library "$lib" || fail "folder-dupes list"
group=$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert len(d) == 1 and d[0]["tmdb_id"] == "7777", d; print(d[0]["key"])' "$work/out/list.out") ||
    fail "the group is listed"

before=$(q "SELECT group_concat(id || name || COALESCE(parent_folders, '') || status, ',') FROM (SELECT * FROM folders ORDER BY id)")
set +e
timeout 60 "$qvctl" media folder-dupes merge --folder "$a" --folder "$b" --target "$a" --name "Show Y" \
    >"$work/out/conflict.out" 2>"$work/out/conflict.err"
status=$?
set -e
[ "$status" = 1 ] || fail "a name taken beside the target exits 1 (got $status)"
grep -q "Nella stessa posizione esiste gia' una cartella attiva chiamata 'Show Y' fuori dalla selezione." \
    "$work/out/conflict.err" || fail "the conflict is named"
[ "$(q "SELECT group_concat(id || name || COALESCE(parent_folders, '') || status, ',') FROM (SELECT * FROM folders ORDER BY id)")" = "$before" ] ||
    fail "the refused merge changes no folder"

media merge folder-dupes merge --group "$group" --target "$a" --name "Show X (2019)" || fail "folder-dupes merge"
check merge "assert d['merged_folder_ids'] == ['$b'] and d['errors'] == [] and d['renamed'] is False, d"
[ "$(q "SELECT status FROM folders WHERE id = '$b'")" = deleted ] || fail "the second folder is in the trash"
[ "$(q "SELECT COUNT(*) FROM files WHERE status = 'active' AND message_id IN ('900002', '900003') AND
        parent_id IN (SELECT id FROM folders WHERE id = '$a' OR parent_folders = '$a')")" = 2 ] ||
    fail "its files are under the first"
media closed folder-dupes list --closed || fail "folder-dupes list --closed"
check closed "assert [g['status'] for g in d if g['key'] == '$group'] == ['resolved'], d"
fm check counters check || fail "the counters hold after the merge"
media ignore folder-dupes ignore --group "$group" || fail "folder-dupes ignore"
echo "media health: all checks passed"
