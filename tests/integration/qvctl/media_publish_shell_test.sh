#!/usr/bin/env bash
# The media database's published forms through `qvctl media db`, `media tv-prepare` and `media backup-key`,
# on a catalogue made with `qvctl` (a film library scanned over a small index without TMDB, and an album),
# every form made from a VACUUM INTO copy, and checked with python3, openssl, gzip and sqlite3 as the TV app
# or a person on a new machine would.
# Usage: media_publish_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
ms() { sqlite3 "$1" "$2"; }

fm init init || fail "fm init"
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
file_row 201 "$film" "Alien.1979.mkv" 100
file_row 202 "$film" "Blade.Runner.1982.mkv" 100
file_row 203 "$film" "Heat.1995.mkv" 100
fm music mkdir Musica || fail "mkdir Musica"
media films library add --name Film --type movie --folder "$film" || fail "library add Film"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/films.out")
media scan scan --library "$lib" || fail "media scan"
media mlib library add --name Musica --type music --folder "$(cat "$work/out/music.out")" || fail "library add Musica"
mlib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/mlib.out")
tracks=$(python3 -c 'import json; print(json.dumps([{"title": "T%d" % i, "track_number": i} for i in range(1, 11)]))')
echo "{\"album\": {\"title\": \"Album\", \"artist_name\": \"Band\", \"year\": 2019, \"track_count\": 10, \"genres\": [\"Rock\", \"Pop\"]}, \"tracks\": $tracks}" |
    media up music upsert --library "$mlib" || fail "music upsert"
# Planted private data: a watch state, an image known only by its local file, a secret of a later version.
item=$(ms "$mdb" "SELECT MIN(id) FROM media_items WHERE library_id = $lib")
ms "$mdb" "INSERT INTO media_watch_state (item_id, profile, watched, updated_at) VALUES ($item, 'default', 1, 'x');
INSERT INTO media_images (item_id, type, local_path, created_at) VALUES ($item, 'poster', '$QUIVERLY_DATA_DIR/media_cache/images/a.jpg', 'x');
INSERT OR REPLACE INTO media_settings (key, value) VALUES ('some_future_secret', 'planted');" || fail "planted rows"

snap() { rm -f "$work/$1"; ms "$mdb" "VACUUM INTO '$work/$1'"; }

# Encryption: the magic, an independent reading, and the key outside the database.
snap copy.db
media enc db encrypt --in "$work/copy.db" --out "$work/copy.enc" || fail "media db encrypt"
key_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["key_id"])' "$work/out/enc.out")
[ "$(head -c 26 "$work/copy.enc" | od -An -c | tr -d ' \n')" = 'QUIVERLY-FERNET-STREAM-v1\n' ] || fail "the file begins with the magic"
keyfile="$QUIVERLY_DATA_DIR/plugin/server/media_backup.key"
[ "$(stat -c %a "$keyfile")" = 600 ] || fail "media_backup.key is 0600"
[ "$(ms "$mdb" "SELECT COALESCE(value, '') FROM media_settings WHERE key = 'media_db_fallback_key'")" = "" ] ||
    fail "the live database holds no fallback key"
if grep -rlF "$(cat "$keyfile")" "$QUIVERLY_DATA_DIR" "$work" | grep -vxF "$keyfile"; then fail "the key text is in another file"; fi
python3 - "$work/copy.enc" "$keyfile" "$work/indep.db" <<'PY' || fail "an independent decoder reads the stream"
import base64, hashlib, hmac, struct, subprocess, sys
data = open(sys.argv[1], "rb").read()
key = base64.urlsafe_b64decode(open(sys.argv[2], "rb").read().strip())
sign, enc = key[:16], key[16:]
assert data[:26] == b"QUIVERLY-FERNET-STREAM-v1\n"
at, out = 26, b""
while True:
    (length,) = struct.unpack(">I", data[at:at + 4]); at += 4
    if length == 0:
        break
    token = base64.urlsafe_b64decode(data[at:at + length]); at += length
    assert token[0] == 0x80
    assert hmac.compare_digest(hmac.new(sign, token[:-32], hashlib.sha256).digest(), token[-32:])
    iv, body = token[9:25], token[25:-32]
    out += subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", enc.hex(), "-iv", iv.hex()],
                          input=body, capture_output=True, check=True).stdout
open(sys.argv[3], "wb").write(out)
PY
cmp "$work/indep.db" "$work/copy.db" || fail "the independent decoder gives the copy byte for byte"
media dec db decrypt "$work/copy.enc" --out "$work/dec.db" --key-id "$key_id" || fail "media db decrypt"
cmp "$work/dec.db" "$work/copy.db" || fail "media db decrypt gives the copy byte for byte"
: >"$work/empty"
media encempty db encrypt --in "$work/empty" --out "$work/empty.enc" || fail "encrypt an empty file"
[ "$(stat -c %s "$work/empty.enc")" = 30 ] || fail "an empty file encrypts to 30 bytes"
media show backup-key show || fail "backup-key show"
check show 'assert d["keys"][0]["key_id"] == "'"$key_id"'" and d["keys"][0]["source"] == "fallback", d'
media exp backup-key export --out "$work/exported.key" || fail "backup-key export"
[ "$(stat -c %a "$work/exported.key")" = 600 ] || fail "the export file is 0600"

# gzip: exact, readable by gzip, and back to the copy.
media gz1 db gzip "$work/copy.db" --out "$work/a.db.gz" || fail "media db gzip"
media gz2 db gzip "$work/copy.db" --out "$work/b.db.gz" || fail "media db gzip again"
[ "$(sha256sum <"$work/a.db.gz")" = "$(sha256sum <"$work/b.db.gz")" ] || fail "equal input gives equal gzip bytes"
gzip -t "$work/a.db.gz" || fail "gzip -t passes"
media gunz db gunzip "$work/a.db.gz" --out "$work/back.db" || fail "media db gunzip"
cmp "$work/back.db" "$work/copy.db" || fail "gunzip returns the copy"
media names db names || fail "media db names"
check names 'assert d["remote"]["no_music"] == "quiverly_media_index.no_music.db.gz" and d["remote"]["full_encrypted"] == "quiverly_media_index.db.gz.enc", d'

# The TV-app copy without music.
snap tv.db
media tv tv-prepare "$work/tv.db" --variant no_music || fail "tv-prepare no_music"
check tv 'assert d["android_slimmed"] == 1 and d["no_music_optimized"] == 1 and d["items"] == 3 and d["libraries"] == 1, d'
for key in tmdb_api_key tidal_client_secret media_db_fallback_key image_cache_dir some_future_secret; do
    [ "$(ms "$work/tv.db" "SELECT COALESCE(value, '') FROM media_settings WHERE key = '$key'")" = "" ] || fail "$key reads empty"
done
for table in music_albums music_tracks music_artists media_watch_state; do
    [ "$(ms "$work/tv.db" "SELECT COUNT(*) FROM $table")" = 0 ] || fail "$table is empty"
done
[ "$(ms "$work/tv.db" "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_qv_app_%' AND name NOT LIKE 'idx_qv_app_music_%'")" = 12 ] ||
    fail "the twelve indexes exist"
[ "$(ms "$work/tv.db" "SELECT COALESCE(MAX(rank), 0) <= 500 FROM qv_app_home_latest")" = 1 ] || fail "at most 500 latest rows"
root_text=$QUIVERLY_DATA_DIR
for table in qv_app_media_cards qv_app_image_variants; do
    bad=$(python3 - "$work/tv.db" "$table" "$root_text" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT * FROM " + sys.argv[2]).fetchall()
print(sum(1 for r in rows for v in r if isinstance(v, str) and (v.startswith("/") or sys.argv[3] in v)))
PY
)
    [ "$bad" = 0 ] || fail "no value of $table begins with / or holds the data root ($bad)"
done

# The full copy of the album of two genres.
snap full.db
media full tv-prepare "$work/full.db" --variant full || fail "tv-prepare full"
[ "$(ms "$work/full.db" "SELECT group_concat(genre_key || ':' || track_count, ' ') FROM (SELECT * FROM qv_app_music_genres ORDER BY genre_key)")" = "pop:10 rock:10" ] ||
    fail "rock and pop hold the album's 10 tracks each"

# Validation passes the small catalogue and refuses one whose libraries are all disabled.
snap small.db
media ok db validate "$work/small.db" || fail "validate the small catalogue"
check ok 'assert d["libraries"] == 2 and d["items"] >= 3, d'
ms "$work/small.db" "UPDATE media_libraries SET enabled = 0"
set +e
media off db validate "$work/small.db"
status=$?
set -e
[ "$status" = 1 ] || fail "validate exits 1 when every library is disabled (got $status)"
grep -q "DB media incompleto: librerie=0" "$work/out/off.err" || fail "the refusal names 0 libraries"
echo "media publish: all checks passed"
