#!/usr/bin/env bash
# The library inspector's data through `qvctl media inspector` on an index made with `qvctl fm` and scanned
# with TMDB off: a season holding two files of one episode, a film library with a three-part upload and
# titles holding "%", the catalogue, its literal search, a season overview and the playable file of a part.
# Usage: media_inspector_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
ms() { sqlite3 "$mdb" "$1"; }

fm init init || fail "fm init"
fm serie mkdir Serie || fail "mkdir Serie"
serie=$(cat "$work/out/serie.out")
fm show mkdir --parent "$serie" "Show (2010)" || fail "mkdir Show (2010)"
show=$(cat "$work/out/show.out")
fm s1 mkdir --parent "$show" "Season 1" || fail "mkdir Season 1"
s1=$(cat "$work/out/s1.out")
file_row 101 "$s1" "Show.S01E01.Pilot.mkv" 1000
file_row 102 "$s1" "Show.S01E01.mkv" 5000
file_row 103 "$s1" "Show.S01E02.mkv" 100

fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
file_row 201 "$film" "Heat (1995).mkv.001" 300
file_row 202 "$film" "Heat (1995).mkv.002" 300
file_row 203 "$film" "Heat (1995).mkv.003" 100
file_row 204 "$film" "50% Off (2010).mkv" 700
file_row 205 "$film" "500 Days (2009).mkv" 800

media addserie library add --name Serie --type series --folder "$serie" || fail "library add Serie"
series_lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/addserie.out")
media addfilm library add --name Film --type movie --folder "$film" || fail "library add Film"
film_lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/addfilm.out")
media scanserie scan --library "$series_lib" || fail "scan Serie"
media scanfilm scan --library "$film_lib" || fail "scan Film"

media catalog inspector catalog --library "$film_lib" || fail "inspector catalog"
check catalog 'rows = d["rows"]
types = [r["type"] for r in rows]
names = sorted(r["display_title"] for r in rows)
assert not {"season", "episode", "track"} & set(types), types
assert len(rows) == 3, names
assert sum(1 for r in rows if r["file_channel_id"] == "qvmulti") == 1, rows
assert all(not r["file_name"].endswith((".001", ".002", ".003")) for r in rows), names'

media search inspector catalog --library "$film_lib" --q '50%' || fail "inspector catalog --q 50%"
check search 'rows = d["rows"]
assert [r["file_name"] for r in rows] == ["50% Off (2010).mkv"], rows'

media stats inspector stats --library "$film_lib" || fail "inspector stats"
check stats 'assert d["total"] == 3 and d["series"] == 0 and d["missing_metadata"] == 3, d'

media season inspector season --library "$series_lib" --key "show|2010" --season 1 || fail "inspector season"
check season 'eps = d["episodes"]
assert len(eps) == 2, [e["file_name"] for e in eps]
assert eps[0]["episode_number"] == 1 and eps[0]["size"] == 5000, eps[0]
assert d["summary"]["episode_total"] == 2, d["summary"]'

media seriesview inspector series --library "$series_lib" --key "show|2010" || fail "inspector series"
check seriesview 'assert d["series"]["type"] == "series" and d["summary"]["episode_total"] == 2, d["summary"]'

episode=$(ms "SELECT id FROM media_items WHERE file_message_id = '103'")
media episode inspector episode "$episode" || fail "inspector episode"
check episode 'assert d["episode"]["file_name"] == "Show.S01E02.mkv" and d["next_id"] is None, d["episode"]
assert d["previous_id"] is not None and len(d["technical"]) == 8, d["technical"]'

heat=$(ms "SELECT id FROM media_items WHERE file_channel_id = 'qvmulti' AND type = 'movie'")
[ -n "$heat" ] || fail "the three parts make one catalogue item"
ms "UPDATE media_items SET file_channel_id = '-1001', file_message_id = '202' WHERE id = $heat"
media playable inspector playable "$heat" || fail "inspector playable"
check playable 'assert d["file_channel_id"] == "qvmulti", d
assert d["file_message_id"].startswith("qvmulti:"), d
assert d["size"] == 700 and d["filemanager_virtual"] is True, d'

q "UPDATE files SET status = 'trash' WHERE message_id = '201'"
media plain inspector playable "$heat" || fail "inspector playable after the trash"
check plain 'assert (d["file_channel_id"], d["file_message_id"], d["size"]) == ("-1001", "202", 300), d
assert "filemanager_virtual" not in d, d'

media unknown inspector playable 999999 || fail "inspector playable of an unknown item"
check unknown 'assert d == {}, d'
if timeout 60 "$qvctl" media inspector playable nope >/dev/null 2>&1; then fail "a non-numeric item is refused"; fi
echo "media inspector shell test passed"
