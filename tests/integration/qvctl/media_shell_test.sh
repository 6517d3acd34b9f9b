#!/usr/bin/env bash
# The media library's database through `qvctl media`, checked with sqlite3 and grep as a person would.
# Usage: media_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
mdb="$QUIVERLY_DATA_DIR/quiverly_media.db"

media() {
    local name=$1
    shift
    timeout 300 "$qvctl" media "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

expected="version 17 tables 36 settings 35 profiles 6 journal wal"
media init1 init || fail "media init on a fresh data root"
[ "$(cat "$work/out/init1.out")" = "$expected" ] || fail "first init prints: $expected"
media init2 init || fail "second media init"
[ "$(cat "$work/out/init2.out")" = "$expected" ] || fail "second init prints the same"
grep -q "Media DB gia' aggiornato: init completo saltato" "$work/out/init2.err" || fail "the second run skips the full init"
[ "$(sqlite3 "$mdb" 'PRAGMA user_version')" = 17 ] || fail "user_version 17"
"$qvctl" --json media init >"$work/out/json.out" 2>"$work/out/json.err" || fail "media init --json"
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d == {"version": 17, "tables": 36, "settings": 35, "profiles": 6, "journal": "wal"}, d
' "$work/out/json.out" || fail "--json gives the same keys"
media profiles profiles || fail "media profiles"
[ "$(wc -l <"$work/out/profiles.out")" = 6 ] || fail "six profiles listed"
grep -q "Musica - NFO + MusicBrainz" "$work/out/profiles.out" || fail "the MusicBrainz profile is listed"

# A secret goes in through standard input only, is stored encrypted and is printed only as <set>.
secret="tmdb-$RANDOM-b71c9e"
printf %s "$secret" | timeout 60 "$qvctl" media settings set tmdb_api_key - >"$work/out/set.out" 2>"$work/out/set.err" ||
    fail "settings set tmdb_api_key -"
if grep -rqF "$secret" "$QUIVERLY_DATA_DIR" "$work/out"; then fail "the secret is in the clear somewhere"; fi
media get settings get tmdb_api_key || fail "settings get tmdb_api_key"
[ "$(cat "$work/out/get.out")" = "<set>" ] || fail "the secret prints as <set>"
media list settings list || fail "settings list"
grep -qx "tmdb_api_key: <set>" "$work/out/list.out" || fail "the list shows the secret as <set>"
grep -qx "tidal_client_secret: <empty>" "$work/out/list.out" || fail "an empty secret shows as <empty>"
set +e
media arg settings set tmdb_api_key "$secret"
status=$?
set -e
[ "$status" = 2 ] || fail "a secret given as an argument exits 2 (got $status)"
if grep -qF "$secret" "$work/out/arg.out" "$work/out/arg.err"; then fail "the refused argument is echoed"; fi
[ "$(stat -c %a "$QUIVERLY_DATA_DIR/plugin/server/media_settings.key")" = 600 ] || fail "the key file is 0600"

# A choice stored at version 17 survives the next start; the same value in a version-16 copy is repaired.
media batch settings set music_tidal_batch_size 8 || fail "settings set music_tidal_batch_size 8"
cp "$mdb" "$work/copy.db"
[ -f "$mdb-wal" ] && cp "$mdb-wal" "$work/copy.db-wal"
media init3 init || fail "media init after the choice"
media batch_get settings get music_tidal_batch_size || fail "settings get music_tidal_batch_size"
[ "$(cat "$work/out/batch_get.out")" = 8 ] || fail "the batch of 8 stays 8 in a version-17 file"
sqlite3 "$work/copy.db" 'PRAGMA user_version = 16' || fail "copy set to version 16"
media copy_get settings get music_tidal_batch_size --media-db "$work/copy.db" || fail "get on the version-16 copy"
[ "$(cat "$work/out/copy_get.out")" = 1 ] || fail "the batch of 8 in a version-16 file becomes 1"

# A file of random bytes is moved aside unchanged and a new one made.
bad="$work/bad"
mkdir -p "$bad"
head -c 4096 /dev/urandom >"$bad/quiverly_media.db"
cp "$bad/quiverly_media.db" "$work/random.bin"
media bad_init init --media-db "$bad/quiverly_media.db" || fail "media init on a file of random bytes"
grep -q "^version 17 " "$work/out/bad_init.out" || fail "the random file is replaced by a version-17 one"
moved=$(find "$bad" -maxdepth 1 -name 'quiverly_media.db.malformed-*' ! -name '*-wal' ! -name '*-shm')
[ "$(echo "$moved" | grep -c .)" = 1 ] || fail "one malformed copy"
cmp -s "$moved" "$work/random.bin" || fail "the malformed copy holds the same 4096 bytes"
echo "media: all checks passed"
