#!/usr/bin/env bash
# A series library and a film library scanned into the catalogue through `qvctl media scan` on an index made
# with `qvctl fm` and sqlite3: the series tree of a worked example without TMDB, then a film identified by a
# loopback fixture TMDB, and a refresh with TMDB unreachable that must keep what was identified.
# Usage: media_scan_shell_test.sh QVCTL QV_FIXTURE_HTTP TEST_DATA_DIR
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

fm init init || fail "fm init"
fm serie mkdir Serie || fail "mkdir Serie"
serie=$(cat "$work/out/serie.out")
fm show mkdir --parent "$serie" "Show (2010)" || fail "mkdir Show (2010)"
show=$(cat "$work/out/show.out")
fm s1 mkdir --parent "$show" "Season 1" || fail "mkdir Season 1"
s1=$(cat "$work/out/s1.out")
file_row 101 "$s1" "Show.S01E01.Pilot.mkv" 100
file_row 102 "$s1" "Show.S01E02.mkv" 100
file_row 103 "$s1" "Show.S01E01.Pilot-thumb.jpg" 10

media add library add --name Serie --type series --folder "$serie" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media scan scan --library "$lib" || fail "media scan"
check scan 's = d["stats"]
assert d["ok"] is True and d["message"] == "Scansione completata.", d
assert (s["inserted"], s["skipped"], s["linked_images"]) == (2, 0, 1), s'
grep -q "^100% Scansione completata$" "$work/out/scan.err" || fail "progress reaches 100% on standard error"

key=$(python3 -c 'import hashlib; print(hashlib.sha256(b"show|2010").hexdigest()[:18])')
series=$(ms "SELECT id FROM media_items WHERE type = 'series'")
[ "$(ms "SELECT title || '|' || file_message_id FROM media_items WHERE id = $series")" = "Show|series:$key" ] ||
    fail "the series item is Show with its virtual message id"
season=$(ms "SELECT id FROM media_items WHERE type = 'season' AND title = 'Stagione 1' AND parent_id = $series")
[ -n "$season" ] || fail "Stagione 1 hangs on the series item"
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE type = 'episode' AND parent_id = $season")" = 2 ] ||
    fail "both episodes hang on the season"
pilot=$(ms "SELECT id FROM media_items WHERE file_message_id = '101'")
media item item "$pilot" || fail "media item"
check item 'assert d["item"]["title"] == "Pilot", d["item"]
assert [(i["type"], i["filemanager_message_id"]) for i in d["images"]] == [("thumb", "103")], d["images"]'

# A film identified by TMDB on loopback.
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
fm matrix mkdir --parent "$film" "Matrix (1999)" || fail "mkdir Matrix (1999)"
matrix=$(cat "$work/out/matrix.out")
file_row 201 "$matrix" "Matrix (1999).mkv" 1000
media addfilm library add --name Film --type movie --folder "$film" || fail "library add Film"
films=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/addfilm.out")
printf %s "tmdbkey-$RANDOM" | timeout 60 "$qvctl" media settings set tmdb_api_key - >/dev/null 2>&1 ||
    fail "settings set tmdb_api_key"
cat >"$work/routes.json" <<JSON
[
  {"path": "/3/search/movie", "query": {"query": "Matrix"}, "body_file": "$tmdb/search_movie_matrix.json"},
  {"path": "/3/movie/603", "body_file": "$tmdb/movie_603.json"}
]
JSON
start_fixture "$work/routes.json" "$work/requests.jsonl"
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:1"
media matched scan --library "$films" || fail "media scan of the film library"
check matched 'assert d["ok"] is True and d["stats"]["matched"] == 1, d'
movie=$(ms "SELECT id FROM media_items WHERE file_message_id = '201'")
[ "$(ms "SELECT title FROM media_items WHERE id = $movie")" = "The Matrix" ] || fail "the film is titled The Matrix"
before=$(ms "SELECT provider_id || '|' || updated_at FROM media_metadata WHERE item_id = $movie AND provider = 'tmdb'")
[ "${before%%|*}" = 603 ] || fail "the tmdb row names 603 (got $before)"

hold_closed_port
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$closed" media down scan --library "$films" --refresh ||
    fail "a refresh with TMDB unreachable still completes"
check down 'assert d["ok"] is True and d["stats"]["tmdb_unavailable"] == 1 and d["stats"]["unmatched"] == 0, d'
[ "$(grep -c "TMDb non raggiungibile" "$work/out/down.err")" = 1 ] || fail "the outage is reported exactly once"
[ "$(ms "SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify'")" = 0 ] ||
    fail "no manual identification is queued"
[ "$(ms "SELECT provider_id || '|' || updated_at FROM media_metadata WHERE item_id = $movie AND provider = 'tmdb'")" = "$before" ] ||
    fail "the tmdb row is unchanged"
[ "$(ms "SELECT title FROM media_items WHERE id = $movie")" = "The Matrix" ] || fail "the title stays The Matrix"

# --stop-after cancels before the next row, and exits 1.
set +e
timeout 60 "$qvctl" --json media scan --library "$lib" --stop-after 1 >"$work/out/stop.out" 2>"$work/out/stop.err"
status=$?
set -e
[ "$status" = 1 ] || fail "a stopped scan exits 1 (got $status)"
check stop 'assert d["ok"] is False and d["message"] == "Scansione annullata." and d["stats"]["inserted"] == 1, d'
[ "$(ms "SELECT status FROM media_scan_jobs ORDER BY id DESC LIMIT 1")" = canceled ] || fail "the job is canceled"
echo "media scan: all checks passed"
