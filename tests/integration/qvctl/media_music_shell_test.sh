#!/usr/bin/env bash
# The music providers through `qvctl media tidal|genres|tags`: TIDAL, iTunes and MusicBrainz played by a
# loopback fixture server with recorded answers, the media database's music cache between calls. The
# client id and secret are set from standard input and must show up nowhere but in the token request.
# Usage: media_music_shell_test.sh QVCTL QV_FIXTURE_HTTP TEST_DATA_DIR
set -euo pipefail

qvctl=$1
fixture=$2
data=$3
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
mdb="$QUIVERLY_DATA_DIR/quiverly_media.db"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"

no_credentials_in() {
    if grep -qF -e "$client_id" -e "$secret" "$@"; then fail "a credential shows in $*"; fi
}

requests() { wc -l <"$work/requests.jsonl"; }

client_id="cid-$RANDOM-$RANDOM-a1"
secret="secret-$RANDOM-$RANDOM-9d4e"
printf %s "$client_id" | timeout 60 "$qvctl" media settings set tidal_client_id - >/dev/null 2>&1 || fail "set the id"
printf %s "$secret" | timeout 60 "$qvctl" media settings set tidal_client_secret - >/dev/null 2>&1 || fail "set the secret"
run setarg media settings set tidal_client_id "$client_id"
[ "$status" = 2 ] || fail "the client id is refused as an argument (got $status)"
run getid --json media settings get tidal_client_id
grep -q '"<set>"' "$work/out/getid.out" || fail "the client id is shown only as set"
no_credentials_in "$work/out/getid.out" "$work/out/setarg.err"

cat >"$work/routes.json" <<JSON
[
  {"method": "POST", "path": "/v1/oauth2/token", "body_file": "$data/media/tidal/token.json"},
  {"path": "/v2/albums/111776063", "query": {"countryCode": "IT"}, "body_file": "$data/media/tidal/album_111776063.json"},
  {"path": "/v2/albums/404404", "status": 404, "body_file": "$data/media/tidal/error_404.json"},
  {"path": "/search", "query": {"entity": "album", "term": "Queen A Night at the Opera"},
   "body_file": "$data/media/itunes/album_queen_night_opera.json"},
  {"path": "/search", "query": {"entity": "musicArtist"}, "body_file": "$data/media/itunes/empty.json"},
  {"path": "/ws/2/artist/", "body_file": "$data/media/musicbrainz/artists_empty.json"}
]
JSON
start_fixture "$work/routes.json" "$work/requests.jsonl"
export QUIVERLY_TIDAL_AUTH_URL="http://127.0.0.1:$port" QUIVERLY_TIDAL_API_URL="http://127.0.0.1:$port" \
    QUIVERLY_TIDAL_IMAGE_URL="http://127.0.0.1:$port" QUIVERLY_TIDAL_WEB_URL="http://127.0.0.1:$port" \
    QUIVERLY_ITUNES_URL="http://127.0.0.1:$port" QUIVERLY_MUSICBRAINZ_URL="http://127.0.0.1:$port"

run album --json media tidal album 111776063
[ "$status" = 0 ] || fail "tidal album exits 0 (got $status)"
python3 - "$work/out/album.out" <<'PY' || fail "the album's title and tracks"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["title"] == "Luci della città", d["title"]
assert [t["title"] for t in d["tracks"]] == ["Alba", "Mezzogiorno", "Notte"], d["tracks"]
assert d["tracks"][0]["duration"] == 205, d["tracks"][0]
PY
no_credentials_in "$work/out/album.out" "$work/out/album.err"
before=$(requests)
run again --json media tidal album 111776063
[ "$status" = 0 ] && [ "$(requests)" = "$before" ] || fail "a second call is answered from the cache"
cmp -s "$work/out/album.out" "$work/out/again.out" || fail "the cached album is the same record"

run missing --json media tidal album 404404
[ "$status" = 0 ] && [ "$(cat "$work/out/missing.out")" = "{}" ] || fail "an album TIDAL lacks prints {}"
python3 - "$mdb" <<'PY' || fail "the miss is remembered as album:v5:404404:IT"
import json, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT response_json FROM music_scrape_cache WHERE provider = 'tidal' AND cache_key = 'album:v5:404404:IT'").fetchone()
assert row, "no row"
d = json.loads(row[0])
assert d["_negative"] is True and d["reason"] == "not_found", d
PY
before=$(requests)
run missing2 --json media tidal album 404404
[ "$status" = 0 ] && [ "$(requests)" = "$before" ] || fail "a remembered miss sends nothing"

run test --json media tidal test
[ "$status" = 0 ] || fail "tidal test exits 0"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["ok"] is True and d["country"] == "IT" and d["expires_at"] > 0, d' \
    "$work/out/test.out" || fail "tidal test reports the country and the expiry"

run genres --json media genres --artist Queen --album "A Night at the Opera" --year 1975
[ "$status" = 0 ] || fail "media genres exits 0 (got $status)"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["genres"] == ["Rock"] and d["source"] == "itunes", d' \
    "$work/out/genres.out" || fail "the iTunes fixture gives Rock"
python3 - "$mdb" <<'PY' || fail "the genres are cached under their key"
import json, sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT response_json FROM music_scrape_cache WHERE provider = 'musicbrainz' "
    "AND cache_key = 'album genre|queen|a night at the opera|1975'").fetchone()
assert row and json.loads(row[0])["genres"] == ["Rock"], row
PY
run nogenres --json media genres --artist "Nobody Known"
[ "$status" = 0 ] && [ "$(cat "$work/out/nogenres.out")" = "{}" ] || fail "no genres prints {}"
run genreusage media genres
[ "$status" = 2 ] || fail "media genres without --album or --artist is a usage error"

# No network: a closed loopback port.
hold_closed_port
QUIVERLY_TIDAL_AUTH_URL="http://127.0.0.1:$closed" run down --json media tidal test
[ "$status" = 1 ] || fail "an unreachable TIDAL exits 1 (got $status)"
grep -q "TIDAL non raggiungibile" "$work/out/down.err" || fail "the error says TIDAL cannot be reached"
no_credentials_in "$work/out/down.out" "$work/out/down.err"
QUIVERLY_ITUNES_URL="http://127.0.0.1:$closed" QUIVERLY_MUSICBRAINZ_URL="http://127.0.0.1:$closed" \
    run gdown --json media genres --artist "Offline Band"
[ "$status" = 1 ] || fail "unreachable genre services exit 1 (got $status)"
grep -q "iTunes/MusicBrainz non raggiungibili: " "$work/out/gdown.err" || fail "the error says why"
python3 - "$mdb" <<'PY' || fail "nothing is cached for the offline artist"
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute(
    "SELECT cache_key FROM music_scrape_cache WHERE cache_key LIKE '%offline band%'").fetchall()
assert rows == [], rows
PY

# Refused credentials.
cat >"$work/refused.json" <<JSON
[{"method": "POST", "path": "/v1/oauth2/token", "status": 401, "body_file": "$data/media/tidal/token_error_401.json"}]
JSON
start_fixture "$work/refused.json" "$work/refused.jsonl"
QUIVERLY_TIDAL_AUTH_URL="http://127.0.0.1:$port" run refused --json media tidal test
[ "$status" = 1 ] && grep -q "TIDAL: credenziali rifiutate (401)" "$work/out/refused.err" || fail "refused credentials exit 1"
no_credentials_in "$work/out/refused.out" "$work/out/refused.err"

# Without a secret nothing is asked.
printf '' | timeout 60 "$qvctl" media settings set tidal_client_secret - >/dev/null 2>&1 || fail "clearing the secret"
before=$(requests)
run nocred --json media tidal album 111776063
[ "$status" = 1 ] && grep -q "Inserisci TIDAL Client ID e Client Secret." "$work/out/nocred.err" ||
    fail "missing credentials exit 1 with the message"
[ "$(requests)" = "$before" ] || fail "no request leaves without credentials"

# Tags of a local file.
run notaudio --json media tags "$work/routes.json"
[ "$status" = 0 ] && [ "$(cat "$work/out/notaudio.out")" = "{}" ] || fail "a file that is not audio prints {}"
if command -v ffmpeg >/dev/null; then
    ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:duration=1" -metadata track=3/12 "$work/gen.flac" ||
        fail "ffmpeg made no tone"
    run tags --json media tags "$work/gen.flac"
    [ "$status" = 0 ] || fail "media tags exits 0"
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["track_number"] == 3 and d["disc_number"] == 1 and d["codec"] == "flac", d' \
        "$work/out/tags.out" || fail "track 3/12 without a disc reads as 3 and 1"
else
    echo "ffmpeg is not installed: the tag check of a made tone is skipped (scripts/install-deps installs it)"
fi
echo "media music shell test passed"
