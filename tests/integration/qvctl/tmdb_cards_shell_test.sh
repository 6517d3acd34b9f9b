#!/usr/bin/env bash
# The bot's TMDB cards through `qvctl mainbot tmdb`, TMDB and its image host played by a loopback fixture
# server (QUIVERLY_TMDB_API_URL, QUIVERLY_TMDB_IMAGE_URL): one lookup for three processes, a failure never
# kept as a miss, posters made private 320x480 JPEGs, a planted link never followed. The API key must show
# up in no output and no log line. Usage: tmdb_cards_shell_test.sh QVCTL QV_FIXTURE_HTTP TMDB_DATA_DIR
set -euo pipefail

qvctl=$1
fixture=$2
data=$3
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"

key="tmdbkey$RANDOM${RANDOM}0f3e9a"
bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$key" <<'PY'
import json, sys
json.dump({"bot_token": "123456:AAbbccddeeffgghhiijjkkllmmnnooppqq", "api_id": 12345,
           "api_hash": "0123456789abcdef0123456789abcdef", "tmdb_api_key": sys.argv[2]}, open(sys.argv[1], "w"))
PY

# The fixture's files: the recorded Matrix answers, a small Heat, and a 1000x500 PNG.
cp "$data/search_movie_matrix.json" "$data/movie_603.json" "$work/"
python3 - "$work" <<'PY'
import json, struct, sys, zlib
work = sys.argv[1]
json.dump({"page": 1, "results": [{"id": 949, "title": "Heat", "original_title": "Heat",
           "release_date": "1995-12-15", "poster_path": "/heat.jpg", "vote_average": 7.9, "vote_count": 7000}],
           "total_results": 1}, open(work + "/search_heat.json", "w"))
json.dump({"id": 949, "title": "Heat & Co", "original_title": "Heat", "release_date": "1995-12-15",
           "overview": "Rapina <grande>.", "vote_average": 7.9, "vote_count": 7000, "runtime": 170,
           "status": "Released", "genres": [{"id": 80, "name": "Crime"}], "poster_path": "/heat.jpg",
           "credits": {"cast": [{"id": 1, "name": "Al Pacino", "character": "Vincent"}], "crew": []},
           "videos": {"results": [{"site": "YouTube", "key": "k", "type": "Trailer", "name": "Trailer"}]}},
          open(work + "/movie_949.json", "w"))
w, h = 1000, 500
raw = b"".join(b"\x00" + bytes([200, 30, 30]) * w for _ in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(work + "/matrix.png", "wb").write(png)
json.dump([
    {"path": "/3/search/movie", "query": {"query": "The Matrix"}, "body_file": "search_movie_matrix.json"},
    {"path": "/3/movie/603", "body_file": "movie_603.json"},
    {"path": "/3/search/movie", "query": {"query": "Heat"}, "body_file": "search_heat.json"},
    {"path": "/3/movie/949", "body_file": "movie_949.json"},
    {"path": "/t/p/w342/matrix.png", "headers": {"Content-Type": "image/png"}, "body_file": "matrix.png"},
], open(work + "/routes.json", "w"))
PY

start_fixture "$work/routes.json" "$work/tmdb.jsonl"
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:$port" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:$port"
count() { grep -c "\"path\":\"$1\"" "$work/tmdb.jsonl" || true; }

# --- one search and one details request for three processes
run matrix1 --json mainbot tmdb folder "The Matrix (1999)"
[ "$status" = 0 ] || fail "tmdb folder exits 0 (got $status)"
run matrix2 --json mainbot tmdb folder "The Matrix (1999)"
run matrix3 mainbot tmdb folder "The Matrix (1999)"
[ "$status" = 0 ] || fail "a third tmdb folder exits 0 (got $status)"
[ "$(count /3/search/movie)" = 1 ] || fail "one search for three lookups (got $(count /3/search/movie))"
[ "$(count /3/movie/603)" = 1 ] || fail "one details request for three lookups"
python3 - "$work/out/matrix1.out" "$work/out/matrix2.out" <<'PY' || fail "the card holds the rating and the match"
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
assert a == b, (a, b)
assert a["provider_id"] == "603" and a["year"] == "1999" and a["media_type"] == "movie", a
assert "<b>⭐ VALUTAZIONE</b>" in a["caption"] and "MATCH TMDB" in a["caption"], a["caption"]
PY
grep -q "<b>⭐ VALUTAZIONE</b>  8.2/10 · 25000 voti" "$work/out/matrix3.out" || fail "the text form prints the caption"
run cache1 --json mainbot tmdb cache
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["rows"] == 1, c' "$work/out/cache1.out" ||
    fail "one row in tmdb_metadata_cache.db"

# --- a closed TMDB is no miss: the next process with TMDB back finds the film
hold_closed_port
QUIVERLY_TMDB_API_URL="http://127.0.0.1:$closed" run heat1 --json mainbot tmdb folder "Heat (1995)"
[ "$status" = 0 ] || fail "tmdb folder with TMDB closed exits 0 (got $status)"
[ "$(cat "$work/out/heat1.out")" = null ] || fail "no card while TMDB is closed"
run cache2 --json mainbot tmdb cache
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); assert c["rows"] == 1, c' "$work/out/cache2.out" ||
    fail "the failure is not kept in the file"
run heat2 --json mainbot tmdb folder "Heat (1995)"
python3 - "$work/out/heat2.out" <<'PY' || fail "with TMDB back, Heat is found and escaped"
import json, sys
card = json.load(open(sys.argv[1]))
assert card["provider_id"] == "949", card
assert "Heat &amp; Co (1995)" in card["caption"] and "Rapina &lt;grande&gt;." in card["caption"], card["caption"]
PY

# --- posters: a private 320x480 JPEG on the dark canvas
run poster --json mainbot tmdb poster /matrix.png
[ "$status" = 0 ] || fail "tmdb poster exits 0 (got $status)"
poster=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["path"])' "$work/out/poster.out")
folder="$QUIVERLY_DATA_DIR/cache/bot/tmdb_posters"
case "$poster" in "$folder"/*) ;; *) fail "the poster lies in the poster folder: $poster" ;; esac
python3 - "$poster" "$folder" <<'PY' || fail "the poster is a 320x480 JPEG, 0600 in a 0700 folder"
import os, stat, struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:2] == b"\xff\xd8", "not a JPEG"
i = 2
while i < len(data):
    marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
    if marker in (0xC0, 0xC2):
        h, w = struct.unpack(">HH", data[i + 5:i + 9])
        assert (w, h) == (320, 480), (w, h)
        assert marker == 0xC2, "not progressive"
        break
    i += 2 + length
else:
    raise AssertionError("no frame header")
assert stat.S_IMODE(os.stat(sys.argv[1]).st_mode) == 0o600
assert stat.S_IMODE(os.stat(sys.argv[2]).st_mode) == 0o700
PY
if command -v ffmpeg >/dev/null; then
    ffmpeg -loglevel error -i "$poster" -vf crop=320:2:0:0 -f rawvideo -pix_fmt rgb24 "$work/top.rgb"
    python3 - "$work/top.rgb" <<'PY' || fail "the top row is the canvas colour RGB(12, 21, 32)"
import sys
row = open(sys.argv[1], "rb").read()[:320 * 3]  # two rows (chroma needs an even height): the first
assert len(row) == 320 * 3, len(row)
for x in range(0, 320 * 3, 3):
    assert all(abs(a - b) <= 4 for a, b in zip(row[x:x + 3], (12, 21, 32))), (x // 3, tuple(row[x:x + 3]))
PY
else
    echo "ffmpeg not found: the poster's colours are not checked"
fi

# --- a link planted under a poster's cache name is never followed
evil=$(python3 -c 'import hashlib,sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest()[:20] + ".png")' \
    "http://127.0.0.1:$port/t/p/w342/evil.png")
ln -s "$bot_dir/config.json" "$folder/$evil"
run evil mainbot tmdb poster /evil.png
[ "$status" = 1 ] || fail "tmdb poster of a planted link exits 1 (got $status)"
[ ! -e "$folder/$evil" ] && [ ! -L "$folder/$evil" ] || fail "the planted link is gone"
grep -q "$key" "$bot_dir/config.json" || fail "the link's target is untouched"

# --- the key reaches no output and no log line
if grep -rl "$key" "$work/out" "$QUIVERLY_DATA_DIR" --exclude=config.json; then
    fail "the TMDB key appears above"
fi
echo "PASS"
