#!/usr/bin/env bash
# The catalogue's name reading and its libraries through `qvctl media`, on an index made with `qvctl fm`,
# checked with python3 and sqlite3 as a person would.
# Usage: media_catalog_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

media ep parse Show.S02E05.mkv --type series --folders "Other Name/Stagione 3" || fail "parse an episode"
check ep 'assert (d["type"], d["series_title"], d["season_number"], d["episode_number"], d["sort_title"]) == ("episode", "Other Name", 3, 5, "Other Name S03E005"), d'
media bare parse S01E02.mkv --type series || fail "parse a bare code"
check bare 'assert d == {"type": "video", "title": "S01E02", "sort_title": "S01E02"}, d'
media bare_in parse S01E02.mkv --type series --folders "Show/Season 1" || fail "parse a bare code in a season folder"
check bare_in 'assert d["type"] == "episode" and d["season_number"] == 1 and "episode_number" not in d and d["sort_title"] == "Show S01E000", d'
media album parse --album "[E][M] Album Name [111776063] [2019] [AE]" || fail "parse an album folder"
check album 'assert (d["title"], d["tidal_album_id"], d["year"], d["quality_flags"]) == ("Album Name", "111776063", 2019, ["E", "M", "A"]), d'
media track parse --track "2.05. Artist - Song.flac" || fail "parse a track file"
check track 'assert (d["disc_number"], d["track_number"], d["artist"], d["title"]) == (2, 5, "Artist", "Song"), d'
media clean parse --clean "Night.Train.2010.1080p.BluRay.x264-GRP.mkv" || fail "parse --clean"
check clean 'assert d["clean_title"] == "Night Train 2010 x264-GRP", d'

fm init init || fail "fm init"
fm serie mkdir Serie || fail "mkdir Serie"
serie=$(cat "$work/out/serie.out")
fm lost mkdir --parent "$serie" Lost || fail "mkdir Serie/Lost"
lost=$(cat "$work/out/lost.out")
fm s1 mkdir --parent "$lost" "Stagione 1" || fail "mkdir Serie/Lost/Stagione 1"
s1=$(cat "$work/out/s1.out")

media path folder-path "$s1" || fail "media folder-path"
check path 'assert d["path"] == "Cartella Radice / Serie / Lost / Stagione 1", d'

media add library add --name " Serie TV " --type series --folder "$serie" || fail "library add --type series"
check add 'assert isinstance(d["id"], int) and d["id"] > 0, d'
id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
[ "$(sqlite3 "$mdb" "SELECT name || '|' || root_path FROM media_libraries WHERE id = $id")" = "Serie TV|Cartella Radice / Serie" ] ||
    fail "the library is stored with its trimmed name and readable root path"

set +e
media bad library add --name Video --type video --folder "$serie"
status=$?
set -e
[ "$status" = 1 ] || fail "a library of type video exits 1 (got $status)"
grep -q "CHECK constraint failed" "$work/out/bad.err" || fail "the refusal carries the database's message"
[ "$(sqlite3 "$mdb" 'SELECT COUNT(*) FROM media_libraries')" = 1 ] || fail "the refused library wrote no row"

media list library list || fail "library list"
check list 'assert [(l["name"], l["item_count"], l["bot_channel_status"]) for l in d] == [("Serie TV", 0, "unknown")], d'
media hide library hide "$id" || fail "library hide"
media list2 library list || fail "library list after hide"
check list2 'assert d == [], d'
media show library show "$id" || fail "library show of a hidden library"
check show 'assert d["enabled"] == 0 and d["type"] == "series", d'

# A season item with an episode under it, and a scan job: the removal counts them and leaves nothing.
sqlite3 "$mdb" "PRAGMA foreign_keys=ON;
INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, created_at, updated_at)
    VALUES ($id, 'season', 'Stagione 1', 'qvmulti', 'season:1', 'x', 'x');
INSERT INTO media_items (library_id, type, title, parent_id, file_channel_id, file_message_id, created_at, updated_at)
    VALUES ($id, 'episode', 'Pilot', last_insert_rowid(), '-1001', '7', 'x', 'x');
INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (last_insert_rowid(), 'tmdb', 'x', 'x');
INSERT INTO media_scan_jobs (library_id, status) VALUES ($id, 'completed');" || fail "catalogue rows"
media rm library remove "$id" || fail "library remove"
check rm 'assert (d["library_id"], d["media_items"], d["deleted_media_items"], d["deleted_media_metadata"], d["deleted_media_scan_jobs"], d["deleted_media_libraries"], d["deleted_rows"]) == ('"$id"', 2, 2, 1, 1, 1, 5), d'
[ "$(sqlite3 "$mdb" 'SELECT (SELECT COUNT(*) FROM media_items) + (SELECT COUNT(*) FROM media_metadata) + (SELECT COUNT(*) FROM media_libraries)')" = 0 ] ||
    fail "nothing of the library is left"
media rm2 library remove "$id" || fail "second library remove"
check rm2 'assert d == {"library_id": '"$id"', "not_found": 1}, d'
echo "media catalog: all checks passed"
