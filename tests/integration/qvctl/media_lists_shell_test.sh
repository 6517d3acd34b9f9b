#!/usr/bin/env bash
# The media library's read side through `qvctl media`: an album put in place with `media music upsert`, the
# music lists and search, an item listing and the inspector's counts, checked with python3 and sqlite3.
# Usage: media_lists_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"

fm init init || fail "fm init"
fm music mkdir Musica || fail "mkdir Musica"
media lib library add --name Musica --type music --folder "$(cat "$work/out/music.out")" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/lib.out")

album='{"album": {"title": "Luci 100%", "artist_name": "A, B,C", "year": 2004}, "tracks": [
  {"title": "Aurora", "track_number": 1, "format": "FLAC", "tidal_track_id": "9"},
  {"title": "Aurora", "track_number": 1, "format": "FLAC", "tidal_track_id": "9", "audio_quality": "HI_RES"},
  {"title": "Brina", "track_number": 2, "duration": "PT3M5S"}]}'
echo "$album" | media up music upsert --library "$lib" || fail "music upsert"
check up 'assert d["album_id"] > 0, d'
id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["album_id"])' "$work/out/up.out")
echo "$album" | media again music upsert --library "$lib" || fail "music upsert again"
check again "assert d['album_id'] == $id, d"
[ "$(sqlite3 "$mdb" "SELECT group_concat(artist_name || ':' || role, ' ') FROM (SELECT * FROM music_album_artists WHERE album_id = $id ORDER BY position)")" = \
    "A:primary B:collaborator C:collaborator" ] || fail "the label names three artists, the first primary"

media artists music artists --library "$lib" || fail "music artists"
check artists 'assert [(a["name"], a["album_count"], a["track_count"]) for a in d] == [("A", 1, 2), ("B", 1, 2), ("C", 1, 2)], d'
media found music search --q "luci 100" || fail "music search"
check found 'assert [a["title"] for a in d["albums"]] == ["Luci 100%"] and len(d["tracks"]) == 2, d'
media one music album "$id" || fail "music album"
check one 'assert d["album"]["artist_display_name"] == "A" and [(t["title"], t["version_count"], t["duration"]) for t in d["tracks"]] == [("Aurora", 2, None), ("Brina", 1, 185.0)], d'
media none music albums --genre "%" || fail "music albums --genre %"
check none 'assert d == [], d'
if echo 'not json' | media bad music upsert --library "$lib"; then fail "upsert takes only its input record"; fi
grep -q 'standard input must hold' "$work/out/bad.err" || fail "a bad input record is named"

sqlite3 "$mdb" "INSERT INTO media_items (library_id, type, title, created_at, updated_at) VALUES
  ($lib, 'album', 'Luci 100%', 'x', '2026-01-02'), ($lib, 'track', 'Aurora', 'x', '2026-01-01')"
media items items --library "$lib" --limit 1 || fail "media items"
check items 'assert [i["title"] for i in d] == ["Aurora"], d'
media stats inspect --stats --library "$lib" || fail "inspect --stats"
check stats 'assert d["total"] == 2 and d["missing_poster"] == 2 and d["missing_backdrop"] == 0 and len(d) == 15, d'
media empty inspect --stats --library 999 || fail "inspect --stats of a library without items"
check empty 'assert set(d.values()) == {0} and len(d) == 15, d'
media rows inspect --library "$lib" --media music --status missing_poster || fail "inspect rows"
check rows 'assert sorted(r["title"] for r in d) == ["Aurora", "Luci 100%"] and all(r["has_backdrop"] == 1 for r in d), d'
echo "PASS"
