#!/usr/bin/env bash
# `qvctl media identify` and `qvctl media edit` against a loopback fixture TMDB answering the recorded Matrix
# and Dark answers: a film attached by its TMDB id, a series attached with its seasons and episodes (twice,
# without new items), and manual corrections with their refusals.
# Usage: media_identify_shell_test.sh QVCTL QV_FIXTURE_HTTP TEST_DATA_DIR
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
fm film mkdir Film || fail "mkdir Film"
film_folder=$(cat "$work/out/film.out")
media add library add --name Film --type movie --folder "$film_folder" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
printf %s "tmdbkey-$RANDOM" | timeout 60 "$qvctl" media settings set tmdb_api_key - >/dev/null 2>&1 ||
    fail "settings set tmdb_api_key"
item() { # item TYPE TITLE MESSAGE [SERIES_KEY SEASON EPISODE]
    ms "INSERT INTO media_items (library_id, type, title, file_name, file_channel_id, file_message_id, series_key,
        season_number, episode_number, created_at, updated_at) VALUES ($lib, '$1', '$2', '$2.mkv', '-1001', '$3',
        NULLIF('${4:-}', ''), NULLIF('${5:-}', ''), NULLIF('${6:-}', ''), 't', 't'); SELECT last_insert_rowid();"
}
matrix=$(item movie "Matrix (1999)" 301)
dark=$(item series Dark 302 "dark|2017")
e1=$(item episode "Dark S01E01" 303 "dark|2017" 1 1)
e2=$(item episode "Dark S02E01" 304 "dark|2017" 2 1)
for id in "$matrix" "$dark" "$e1"; do
    ms "INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, created_at, updated_at)
        VALUES ($lib, $id, 'manual_identify', 'queued', '{}', 't', 't')"
done

cat >"$work/routes.json" <<JSON
[
  {"path": "/3/movie/603", "body_file": "$tmdb/movie_603.json"},
  {"path": "/3/tv/70523", "body_file": "$tmdb/tv_70523.json"},
  {"path": "/3/tv/70523/season/1", "body_file": "$tmdb/tv_70523_season_1.json"},
  {"path": "/3/tv/70523/season/2", "body_file": "$tmdb/tv_70523_season_2.json"}
]
JSON
start_fixture "$work/routes.json" "$work/requests.jsonl"
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:$port"

media matrix identify --item "$matrix" --tmdb 603 || fail "media identify of the film"
check matrix 'assert d["ok"] is True and d["tmdb_id"] == "603" and d["title"] == "The Matrix", d'
[ "$(ms "SELECT provider_id FROM media_metadata WHERE provider = 'tmdb' AND item_id = $matrix")" = 603 ] ||
    fail "the film carries its tmdb row"
[ "$(ms "SELECT status FROM media_pending_tasks WHERE task_type = 'manual_identify' AND item_id = $matrix")" = completed ] ||
    fail "the film's manual task is completed"

media dark identify --item "$dark" --tmdb 70523 --type tv || fail "media identify of the series"
check dark 'assert d["ok"] is True and d["series"]["ok"] is True, d'
seasons=$(ms "SELECT group_concat(file_message_id, ' ') FROM media_items WHERE type = 'season'")
[ -n "$seasons" ] || fail "the series has season items"
for message in $seasons; do
    [[ "$message" =~ ^season:[0-9a-f]{18}$ ]] || fail "a season's message id is season: and 18 hex digits ($message)"
done
[ "$(ms "SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb-episode' AND item_id IN ($e1, $e2)")" = 2 ] ||
    fail "both episodes have tmdb-episode rows"
[ "$(ms "SELECT status FROM media_pending_tasks WHERE task_type = 'manual_identify' AND item_id = $e1")" = completed ] ||
    fail "the episode's manual task is completed with its series"
count=$(ms "SELECT COUNT(*) FROM media_items")
media again identify --item "$dark" --tmdb 70523 --type tv || fail "media identify of the series again"
[ "$(ms "SELECT COUNT(*) FROM media_items")" = "$count" ] || fail "a second identification adds no items"

media genres edit --item "$matrix" --genres "Dramma, , Thriller ," || fail "media edit --genres"
[ "$(ms "SELECT genres_json FROM media_metadata WHERE provider = 'manual' AND item_id = $matrix")" = '["Dramma", "Thriller"]' ] ||
    fail "the genres are stored as a list without the empty parts"
before=$(ms "SELECT group_concat(provider || ':' || updated_at || ':' || COALESCE(extra_json, ''), '|') FROM media_metadata WHERE item_id = $matrix")
set +e
media list edit --item "$matrix" --extra '[1,2]'
status=$?
set -e
[ "$status" = 1 ] || fail "a list as extra JSON exits 1 (got $status)"
grep -q "Extra JSON deve essere un oggetto JSON." "$work/out/list.err" || fail "the refusal says why"
[ "$(ms "SELECT group_concat(provider || ':' || updated_at || ':' || COALESCE(extra_json, ''), '|') FROM media_metadata WHERE item_id = $matrix")" = "$before" ] ||
    fail "a refused edit writes nothing"
echo "media identify shell test passed"
