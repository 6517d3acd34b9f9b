#!/usr/bin/env bash
# The metadata providers through `qvctl media tmdb|nfo|local-images`, TMDB played by a loopback fixture server
# with recorded answers; the key is set from standard input and must show up nowhere but in the request.
# Usage: media_scrapers_shell_test.sh QVCTL QV_FIXTURE_HTTP TEST_DATA_DIR
set -euo pipefail

qvctl=$1
fixture=$2
data=$3
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
tmdb="$data/media/tmdb"

# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"

no_key_in() {
    if grep -qF "$key" "$@"; then fail "the key shows in $*"; fi
}

key="tmdbkey-$RANDOM-$RANDOM-7f3c2a9e"
printf %s "$key" | timeout 60 "$qvctl" media settings set tmdb_api_key - >"$work/out/set.out" 2>"$work/out/set.err" ||
    fail "settings set tmdb_api_key -"

cat >"$work/routes.json" <<JSON
[
  {"path": "/3/search/movie", "query": {"query": "Dune", "year": "2021"}, "body_file": "$tmdb/search_movie_dune.json"},
  {"path": "/3/search/movie", "query": {"query": "Nothing at all"}, "body_file": "$tmdb/search_empty.json"},
  {"path": "/3/movie/438631", "body_file": "$tmdb/movie_438631.json"},
  {"path": "/3/movie/438631/videos", "body_file": "$tmdb/movie_438631_videos_default.json"}
]
JSON
start_fixture "$work/routes.json" "$work/requests.jsonl"
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:$port"

run identify --json media tmdb identify "Dune (2021)" --type movie
[ "$status" = 0 ] || fail "tmdb identify exits 0 (got $status)"
python3 - "$work/out/identify.out" <<'PY' || fail "identify prints Dune's details"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["provider_id"] == "438631", d["provider_id"]
assert d["extra"]["title"] == "Dune", d["extra"]["title"]
assert d["extra"]["videos"][-1]["key"] == "8g18jFHCLXk", d["extra"]["videos"]
PY
python3 - "$work/requests.jsonl" "$key" <<'PY' || fail "the server saw the search with the title, the year and the key"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
search = [l for l in lines if l["path"] == "/3/search/movie"]
assert search, lines
q = search[0]["query"]
assert q["query"] == "Dune" and q["year"] == "2021" and q["api_key"] == sys.argv[2], q
assert any(l["path"] == "/3/movie/438631" for l in lines), lines
PY
no_key_in "$work/out/identify.out" "$work/out/identify.err"

run search --json media tmdb search "Dune" --year 2021 --limit 2
[ "$status" = 0 ] || fail "tmdb search exits 0"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert [r["provider_id"] for r in d] == ["438631", "841"], d' \
    "$work/out/search.out" || fail "search lists the two films best first"
run nomatch --json media tmdb search "Nothing at all"
[ "$status" = 0 ] && [ "$(cat "$work/out/nomatch.out")" = "{}" ] || fail "no match prints {} and exits 0"
run badtype media tmdb search Dune --type film
[ "$status" = 2 ] || fail "an unknown --type is a usage error"
# An id TMDB does not know: its own 404 ("resource not found") is no match.
run unknown --json media tmdb details 999999999 --type movie
[ "$status" = 0 ] && [ "$(cat "$work/out/unknown.out")" = "{}" ] || fail "an unknown id prints {} and exits 0 (got $status)"

# No network: a closed loopback port.
hold_closed_port
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$closed" run down --json media tmdb identify "Dune (2021)" --type movie
[ "$status" = 1 ] || fail "an unreachable TMDB exits 1 (got $status)"
grep -q "TMDb non raggiungibile: " "$work/out/down.err" || fail "the error says TMDb cannot be reached"
no_key_in "$work/out/down.out" "$work/out/down.err"

# A refused key.
cat >"$work/refused.json" <<JSON
[{"path": "/3/search/movie", "status": 401, "body_file": "$tmdb/error_401.json"}]
JSON
start_fixture "$work/refused.json" "$work/refused.jsonl"
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" run refused --json media tmdb search Dune
[ "$status" = 1 ] || fail "a refused key exits 1 (got $status)"
grep -q "TMDb: chiave API rifiutata (401)" "$work/out/refused.err" || fail "the error names the refused key"
no_key_in "$work/out/refused.out" "$work/out/refused.err"

# A 404 from something else at the service's address is an error, not an empty answer.
cat >"$work/elsewhere.json" <<JSON
[{"path": "/3/movie/438631", "status": 404, "body": "<html><body>404 Not Found</body></html>"}]
JSON
start_fixture "$work/elsewhere.json" "$work/elsewhere.jsonl"
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" run elsewhere --json media tmdb details 438631
[ "$status" = 1 ] || fail "a foreign 404 exits 1 (got $status)"
grep -q "TMDb: risposta non valida: " "$work/out/elsewhere.err" || fail "the error says the answer is not valid"
no_key_in "$work/out/elsewhere.out" "$work/out/elsewhere.err"

# Without a key nothing is asked.
printf '' | timeout 60 "$qvctl" media settings set tmdb_api_key - >/dev/null 2>&1 || fail "clearing the key"
before=$(wc -l <"$work/requests.jsonl")
run nokey --json media tmdb identify Dune
[ "$status" = 1 ] || fail "a missing key exits 1"
grep -q "TMDb: chiave API mancante (tmdb_api_key)" "$work/out/nokey.err" || fail "the error names the missing key"
[ "$(wc -l <"$work/requests.jsonl")" = "$before" ] || fail "no request leaves without a key"

# NFO files and the images beside the media.
dir="$work/Film"
mkdir -p "$dir"
cp "$data/media/nfo/movie.nfo" "$dir/Film.2019.nfo"
printf '<movie><title>Sbagliato</title></movie>\n' >"$dir/movie.nfo"
: >"$dir/theme.mp3"
run nfo --json media nfo "$dir/Film.2019.mkv" --folder "$dir"
[ "$status" = 0 ] || fail "media nfo exits 0"
python3 - "$work/out/nfo.out" "$dir/Film.2019.nfo" <<'PY' || fail "media nfo reads Film.2019.nfo"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["extra"]["source"] == sys.argv[2], d["extra"]["source"]
assert d["extra"]["title"] == "Film di prova", d["extra"]
videos = d["extra"]["videos"]
assert len(videos) == 1 and videos[0]["site"] == "YouTube" and videos[0]["key"] == "dQw4w9WgXcQ", videos
assert d["extra"]["theme_audio_url"] == "", d["extra"]["theme_audio_url"]
PY
printf '<movie><title>x</title></movie>\nhttp://example.org\n' >"$dir/Broken.nfo"
run broken media nfo "$dir/Broken.mkv"
[ "$status" = 1 ] && grep -q "NFO non leggibile" "$work/out/broken.err" || fail "a malformed NFO exits 1 as unreadable"
run none --json media nfo "$work/elsewhere/Film.mkv"
[ "$status" = 0 ] && [ "$(cat "$work/out/none.out")" = "{}" ] || fail "no NFO prints {}"

: >"$dir/folder.jpg"
: >"$dir/fanart.png"
run images --json media local-images "$dir"
[ "$status" = 0 ] || fail "media local-images exits 0"
python3 - "$work/out/images.out" "$dir" <<'PY' || fail "local-images lists the poster and the backdrop"
import json, sys
d = json.load(open(sys.argv[1]))
assert d == [{"type": "poster", "local_path": sys.argv[2] + "/folder.jpg", "provider": "local"},
             {"type": "backdrop", "local_path": sys.argv[2] + "/fanart.png", "provider": "local"}], d
PY
echo "media scrapers shell test passed"
