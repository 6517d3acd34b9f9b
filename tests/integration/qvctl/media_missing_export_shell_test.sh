#!/usr/bin/env bash
# The missing-episode exports from a shell: two small series libraries (3 series each, 2 seasons of 10 on
# TMDB, the last two of season 2 absent) counted by `qvctl media missing scan`, then exported by
# `qvctl media missing export`: one library gives one file and no manifest, both give three files, each a
# whole JSON document of its kind; two exports in the same second leave whole files; a library the stored
# count lacks exits 1 with its message and writes nothing.
# Usage: media_missing_export_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

fm init init || fail "fm init"
libs=()
prefix=0
for name in Serie Anime; do
    prefix=$((prefix + 1))
    fm "$name" mkdir "$name" || fail "mkdir $name"
    root=$(cat "$work/out/$name.out")
    q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3)
       INSERT INTO folders (id, name, parent_folders, type, status)
       SELECT printf('%s%08d', '$name', i), printf('%s %d (2001)', '$name', i), '$root', 'folder', 'active' FROM k"
    q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3), s(x) AS (VALUES (1), (2))
       INSERT INTO folders (id, name, parent_folders, type, status)
       SELECT printf('%s%07d%d', '$name', i, x), 'Season ' || x, printf('%s%08d', '$name', i), 'folder', 'active' FROM k, s"
    q "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3), s(x) AS (VALUES (1), (2)),
       e(y) AS (SELECT 1 UNION ALL SELECT y + 1 FROM e WHERE y < 10)
       INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       SELECT printf('%d%d', $prefix, i * 100 + x * 20 + y), '-1001', 100,
              printf('%s %d (2001) S%02dE%02d.mkv', '$name', i, x, y), '2024', '',
              printf('%s%07d%d', '$name', i, x), 'file', 'mkv', 'active'
       FROM k, s, e WHERE NOT (x = 2 AND y > 8)"
    fm "rebuild$name" counters rebuild || fail "counters rebuild"
    media "add$name" library add --name "$name" --type series --folder "$root" || fail "library add $name"
    lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add$name.out")
    media "align$name" align --library "$lib" || fail "align $name"
    libs+=("$lib")
done
sqlite3 "$mdb" "INSERT INTO media_external_ids (item_id, provider, provider_id, created_at)
  SELECT id, 'tmdb', CAST(5000 + id AS TEXT), 't' FROM media_items WHERE type = 'series';
  INSERT INTO media_metadata (item_id, provider, provider_id, extra_json, created_at, updated_at)
  SELECT id, 'tmdb', '', '{\"seasons\": [{\"season_number\": 1, \"episode_count\": 10}, {\"season_number\": 2, \"episode_count\": 10}]}', 't', 't'
  FROM media_items WHERE type = 'series';"
a=${libs[0]}
b=${libs[1]}
timeout 300 "$qvctl" media missing scan --library "$a" --library "$b" >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "missing scan: $(cat "$work/out/scan.err")"
exports="$QUIVERLY_DATA_DIR/release/reports/missing_episodes/exports"

timeout 60 "$qvctl" media missing export --library "$a" >"$work/out/one.out" 2>"$work/out/one.err" ||
    fail "export one: $(cat "$work/out/one.err")"
[ "$(wc -l <"$work/out/one.out")" = 1 ] || fail "one library prints one path"
one=$(cat "$work/out/one.out")
case "$one" in "$exports"/missing_episodes_Serie_"$a"_*.json) ;; *) fail "the file's name: $one" ;; esac
python3 -c "import json, sys
d = json.load(open(sys.argv[1]))
assert d['type'] == 'quiverly_missing_episodes_library_export' and d['schema_version'] == 1, d['type']
assert d['library']['name'] == 'Serie' and d['totals']['series_exported'] == 3, d['totals']
assert d['totals']['missing_open'] == 6 and d['totals']['report_rows'] == 6, d['totals']
s = d['series'][0]['seasons']
assert [x['season_label'] for x in s] == ['S02'] and s[0]['missing_open'] == 2, s
assert [e['code'] for e in s[0]['episodes']['missing_open']] == ['S02E09', 'S02E10'], s" "$one" ||
    fail "the library file's shape"
ls "$exports" | grep -q manifest && fail "one library writes no manifest"

sleep 1
timeout 60 "$qvctl" media missing export --library "$a" --library "$b" >"$work/out/both.out" 2>"$work/out/both.err" ||
    fail "export both: $(cat "$work/out/both.err")"
[ "$(wc -l <"$work/out/both.out")" = 3 ] || fail "both libraries print three paths: $(cat "$work/out/both.out")"
manifest=$(tail -n 1 "$work/out/both.out")
python3 -c "import json, sys
m = json.load(open(sys.argv[1]))
assert m['type'] == 'quiverly_missing_episodes_export_manifest', m['type']
assert [e['library_name'] for e in m['libraries']] == ['Serie', 'Anime'], m
for e in m['libraries']:
    d = json.load(open(e['path']))
    assert d['library']['id'] == e['library_id'] and d['totals']['missing_open'] == e['missing_open'] == 6, e" \
    "$manifest" || fail "the manifest names both files"

# Twice in one second: the second replaces the first, every file stays whole.
for _ in 1 2 3; do
    "$qvctl" media missing export --library "$a" --library "$b" >/dev/null 2>&1 &
    "$qvctl" media missing export --library "$a" --library "$b" >/dev/null 2>&1
    wait
done
for f in "$exports"/*; do
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$f" || fail "$f is whole JSON"
done
ls -A "$exports" | grep -q '^\.' && fail "no temporary file stays"

before=$(ls "$exports" | sort)
set +e
timeout 60 "$qvctl" media missing export --library "$a" --library 999 >"$work/out/absent.out" 2>"$work/out/absent.err"
status=$?
set -e
[ "$status" = 1 ] || fail "a library the count lacks exits 1 (got $status)"
grep -q "Queste librerie non sono presenti nell'ultimo conteggio salvato: Libreria 999. Premi Aggiorna conteggio prima di esportarle." \
    "$work/out/absent.err" || fail "the message names it: $(cat "$work/out/absent.err")"
[ "$(ls "$exports" | sort)" = "$before" ] || fail "nothing written"
echo "media missing export: all checks passed"
