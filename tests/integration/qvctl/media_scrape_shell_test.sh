#!/usr/bin/env bash
# A film library kept in line with the drive through `qvctl media align` and `qvctl media scrape` against a
# loopback fixture TMDB: two known titles matched and an unknown one left for a person; a renamed file
# scraped with TMDB unreachable stays queued; a scrape killed with kill -9 mid-run is taken up by the next.
# Usage: media_scrape_shell_test.sh QVCTL QV_FIXTURE_HTTP TEST_DATA_DIR
set -euo pipefail

qvctl=$1
fixture=$2
data=$3
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"
tmdb="$data/media/tmdb"
ms() { sqlite3 "$mdb" "$1"; }
tasks() { ms "SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = '$1' AND status = '$2'"; }

fm init init || fail "fm init"
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
file_row 201 "$film" "Matrix (1999).mkv" 1000
file_row 202 "$film" "Dune (2021).mkv" 1000
file_row 203 "$film" "Zzyzx Qwerty (2003).mkv" 1000
media add library add --name Film --type movie --folder "$film" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
printf %s "tmdbkey-$RANDOM" | timeout 60 "$qvctl" media settings set tmdb_api_key - >/dev/null 2>&1 ||
    fail "settings set tmdb_api_key"

routes() { # routes FILE DELAY_MS
    cat >"$1" <<JSON
[
  {"path": "/3/search/movie", "query": {"query": "Matrix"}, "body_file": "$tmdb/search_movie_matrix.json", "delay_ms": $2},
  {"path": "/3/movie/603", "body_file": "$tmdb/movie_603.json"},
  {"path": "/3/search/movie", "query": {"query": "Dune"}, "body_file": "$tmdb/search_movie_dune.json", "delay_ms": $2},
  {"path": "/3/movie/438631", "body_file": "$tmdb/movie_438631.json"},
  {"path": "/3/movie/438631/videos", "body_file": "$tmdb/movie_438631_videos_default.json"},
  {"path": "/3/search/movie", "body_file": "$tmdb/search_empty.json", "delay_ms": $2}
]
JSON
}
routes "$work/routes.json" 0
start_fixture "$work/routes.json" "$work/requests.jsonl"
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:$port"

media align align --library "$lib" || fail "media align"
[ "$(tasks scrape_metadata queued)" = 3 ] || fail "the alignment queues 3 look-ups"
media scrape scrape --library "$lib" || fail "media scrape"
check scrape 'assert d["ok"] is True and d["message"] == "Scraping incrementale completato.", d
assert (d["processed"], d["matched"], d["unmatched"], d["failed"]) == (3, 2, 1, 0), d'
grep -q "^100% Scraping completato: 2/3 match, 1 manuali.$" "$work/out/scrape.err" || fail "progress on standard error"
[ "$(ms "SELECT group_concat(provider_id, ',') FROM (SELECT provider_id FROM media_metadata WHERE provider = 'tmdb' ORDER BY provider_id)")" = "438631,603" ] ||
    fail "Matrix and Dune carry their tmdb rows"
[ "$(ms "SELECT priority || '|' || json_extract(payload_json, '$.reason') FROM media_pending_tasks WHERE task_type = 'manual_identify'")" = "20|nessun match >= 72" ] ||
    fail "the unknown title waits for a person"

# A renamed file, aligned again, scraped with TMDB at a closed port: queued again, nothing concluded.
tmdb_rows=$(ms "SELECT group_concat(item_id || ':' || provider_id || ':' || updated_at, ',') FROM media_metadata WHERE provider = 'tmdb'")
q "UPDATE files SET file_name = 'Dune Part One (2021).mkv' WHERE message_id = '202'"
media realign align --library "$lib" || fail "media align after the rename"
hold_closed_port
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$closed" media down scrape --library "$lib" || fail "a scrape with TMDB down still ends ok"
check down 'assert d["ok"] is True and d["message"] == "Scraping rimandato: TMDb non raggiungibile.", d
assert d["tmdb_unavailable"] == 1 and d["processed"] == 0, d'
[ "$(grep -c "^[0-9]*% TMDb non raggiungibile" "$work/out/down.err")" = 1 ] || fail "the outage is reported once"
[ "$(tasks scrape_metadata running)" = 0 ] && [ "$(tasks scrape_metadata queued)" -ge 1 ] || fail "the look-up is queued again"
[ "$(ms "SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify'")" = 1 ] ||
    fail "no manual identification is added"
[ "$(ms "SELECT group_concat(item_id || ':' || provider_id || ':' || updated_at, ',') FROM media_metadata WHERE provider = 'tmdb'")" = "$tmdb_rows" ] ||
    fail "the tmdb rows are unchanged"

# A scrape killed with kill -9 while TMDB answers slowly: the next run takes up what it left running.
ms "UPDATE media_pending_tasks SET status = 'queued' WHERE task_type = 'scrape_metadata'"
routes "$work/slow.json" 3000
start_fixture "$work/slow.json" "$work/slow.jsonl"
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" "$qvctl" --json media scrape --library "$lib" --batch 10 \
    >"$work/out/killed.out" 2>"$work/out/killed.err" &
victim=$!
for _ in $(seq 1 100); do
    [ "$(tasks scrape_metadata running)" != 0 ] && break
    sleep 0.1
done
[ "$(tasks scrape_metadata running)" != 0 ] || fail "the killed run had claimed its tasks"
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
media resumed scrape --library "$lib" || fail "the run after the killed one"
check resumed 'assert d["ok"] is True and d["processed"] >= 1, d'
[ "$(tasks scrape_metadata running)" = 0 ] || fail "no task stays running"
[ "$(ms "SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb' GROUP BY item_id HAVING COUNT(*) <> 1")" = "" ] ||
    fail "each film has one tmdb row"
[ "$(ms "SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb'")" = 2 ] || fail "two films carry tmdb rows"
echo "media scrape: all checks passed"
