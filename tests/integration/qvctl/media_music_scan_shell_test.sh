#!/usr/bin/env bash
# A music library scanned through `qvctl media scan` on an index made with `qvctl fm` and sqlite3: albums
# from artist and album folders, two disc folders in one album, singles in a container folder; a rescan
# after trashing an album's files keeps the other albums and their ids, and a rescan stopped early
# changes nothing. No service is asked: no TIDAL credentials, the genre fallback off.
# Usage: media_music_scan_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
ms() { sqlite3 "$mdb" "$1"; }
mkdir_in() { # NAME PARENT TITLE: the new folder's id in $NAME's output
    fm "$1" mkdir --parent "$2" "$3" || fail "mkdir $3"
    cat "$work/out/$1.out"
}

fm init init || fail "fm init"
fm musica mkdir Musica || fail "mkdir Musica"
musica=$(cat "$work/out/musica.out")
artist=$(mkdir_in artist "$musica" "Artist A")
one=$(mkdir_in one "$artist" "Album One (2001)")
double=$(mkdir_in double "$artist" "Double (2005)")
cd1=$(mkdir_in cd1 "$double" CD1)
cd2=$(mkdir_in cd2 "$double" CD2)
loose=$(mkdir_in loose "$musica" Music)
file_row 1 "$one" "01 - Song One.flac" 100 "" .flac
file_row 2 "$one" "02 - Song Two.flac" 100 "" .flac
file_row 3 "$cd1" "01 - X.flac" 100 "" .flac
file_row 4 "$cd2" "01 - Y.flac" 100 "" .flac
file_row 5 "$loose" "03 - Lone Artist - Lone Song.flac" 100 "" .flac
file_row 6 "$one" "notes.nfo" 5 "" .nfo

media off settings set music_use_genre_fallback 0 || fail "genre fallback off"
media add library add --name Musica --type music --folder "$musica" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")

media scan scan --library "$lib" || fail "media scan"
check scan 'm = d["stats"]["music"]
assert d["ok"] is True and d["message"] == "Scansione musica completata.", d
assert (m["albums"], m["inserted_tracks"], m["skipped"], m["reset_rows"]) == (3, 5, 1, 0), m'
grep -q "^100% Scansione musica completata$" "$work/out/scan.err" || fail "progress reaches 100% on standard error"
media albums music albums --library "$lib" || fail "media music albums"
check albums 'titles = sorted(a["title"] for a in d)
assert titles == ["Album One", "Double", "Singoli"], titles
by = {a["title"]: a for a in d}
assert by["Double"]["track_count"] == 2 and by["Album One"]["track_count"] == 2, d
assert by["Singoli"]["artist_display_name"] == "Lone Artist", by["Singoli"]'
[ "$(ms "SELECT COUNT(DISTINCT disc_number) FROM music_tracks t JOIN music_albums a ON a.id = t.album_id WHERE a.title = 'Double'")" = 2 ] ||
    fail "Double holds both discs"
album_one=$(ms "SELECT id || '|' || item_id FROM music_albums WHERE title = 'Album One'")
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE type = 'track' AND parent_id = ${album_one#*|}")" = 2 ] ||
    fail "Album One's tracks hang under its album item"

# Both files of Double trashed: the rescan leaves two albums, and Album One keeps its ids.
"$qvctl" fm trash mark "-1001:3" "-1001:4" >/dev/null || fail "trashing Double's files"
media rescan scan --library "$lib" || fail "the rescan"
check rescan 'm = d["stats"]["music"]
assert d["ok"] is True and m["albums"] + m["skipped_albums"] == 2 and m["reset_rows"] >= 3, m'
[ "$(ms "SELECT COUNT(*) FROM music_albums")" = 2 ] || fail "two albums are left"
[ "$(ms "SELECT COUNT(*) FROM music_albums WHERE title = 'Double'")" = 0 ] || fail "Double is gone"
[ "$(ms "SELECT id || '|' || item_id FROM music_albums WHERE title = 'Album One'")" = "$album_one" ] ||
    fail "Album One keeps its album id and its album item's id"
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE type = 'track' AND parent_id = ${album_one#*|}")" = 2 ] ||
    fail "Album One's tracks still hang under its album item"

# A rescan stopped after two rows is cancelled and changes no count.
counts() { ms "SELECT (SELECT COUNT(*) FROM music_albums) || '|' || (SELECT COUNT(*) FROM media_items)"; }
before=$(counts)
set +e
media stopped scan --library "$lib" --stop-after 2
status=$?
set -e
[ "$status" = 1 ] || fail "a stopped scan exits 1 (got $status)"
check stopped 'assert d["ok"] is False and d["message"] == "Scansione musica annullata.", d'
[ "$(counts)" = "$before" ] || fail "the stopped rescan keeps the counts ($before, got $(counts))"

# An index that lost the library's files never empties its catalogue: every file set deleted, then an
# empty index in its place (fm init on a fresh file), then --db naming a missing file. Each exits 1.
refused() { # NAME ARGS...: the scan exits 1 and leaves the counts
    local name=$1
    shift
    set +e
    media "$name" scan --library "$lib" "$@"
    status=$?
    set -e
    [ "$status" = 1 ] || fail "$name: the scan exits 1 (got $status)"
    [ "$(counts)" = "$before" ] || fail "$name: the counts stay ($before, got $(counts))"
}
empty_text='assert d["ok"] is False and d["stats"]["index_empty"] == 1, d
assert d["message"] == "Indice senza file per la libreria Musica: nessun elemento rimosso.", d'
cp "$db" "$work/full.db"
q "UPDATE files SET status = 'deleted'"
refused deleted
check deleted "$empty_text"
refused deleted_refresh --refresh
check deleted_refresh "$empty_text"
fm empty init --db "$work/empty.db" || fail "fm init of an empty index"
refused empty --db "$work/empty.db"
check empty "$empty_text"
refused missing --db "$work/missing.db"
check missing 'assert d["ok"] is False and "index_empty" not in d["stats"], d'
[ ! -e "$work/missing.db" ] || fail "the scan never makes a missing index"
echo "PASS"
