#!/usr/bin/env bash
# What the catalogue knows written back into the drive from a shell: two films posted to a channel, indexed
# with sqlite3, scanned as a movie library and given TMDB ids; `media caption enqueue|run` writes the tmdb
# lines into both messages and the index, a second run changes nothing; then a pending poster goes up as a
# document beside its film with its files row, a second sync finds nothing to do, and a rescan leaves the
# cover's image row as it was.
# Usage: media_writeback_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
ms() { sqlite3 "$mdb" "$1"; }
# TMDB is never reached: the scan names a closed port.
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:1" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:1"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
bare=${channel#-100}
mkdir -p "$work/files"
printf 'matrix bytes' >"$work/files/matrix.mkv"
printf 'reloaded bytes' >"$work/files/reloaded.mkv"
posted_id() { python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
first=$("$tgsim" --json post file "$channel" "$work/files/matrix.mkv" --as "$phone" --document --caption "TMDB:603" |
    posted_id)
second=$("$tgsim" --json post file "$channel" "$work/files/reloaded.mkv" --as "$phone" --document | posted_id)
login_account "$phone"

fm init init || fail "fm init"
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status) VALUES
   ('$first', '$bare', 12, 'The Matrix (1999).mkv', '2024', 'TMDB:603', '$film', 'file', 'mkv', 'active'),
   ('$second', '$bare', 14, 'The Matrix Reloaded (2003).mkv', '2024', NULL, '$film', 'file', 'mkv', 'active')"
media add library add --name Film --type movie --folder "$film" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media scan scan --library "$lib" --mode classic || fail "media scan"
for pair in "$first:603" "$second:604"; do
    item=$(ms "SELECT id FROM media_items WHERE file_message_id = '${pair%%:*}'")
    [ -n "$item" ] || fail "message ${pair%%:*} is an item"
    ms "INSERT INTO media_metadata (item_id, provider, provider_id, created_at, updated_at)
        VALUES ($item, 'tmdb', '${pair##*:}', 'now', 'now')
        ON CONFLICT (item_id, provider) DO UPDATE SET provider_id = excluded.provider_id"
done

media enqueue caption enqueue --library "$lib" --type tmdb || fail "caption enqueue"
echo "enqueue: $(cat "$work/out/enqueue.out")"
check enqueue 'assert d["candidates"] == 2 and d["queued"] == 2 and d["status_queued"] == 2, d'
timeout 120 "$qvctl" media caption run --phone "$phone" --library "$lib" --type tmdb \
    >"$work/out/run.out" 2>"$work/out/run.err" || fail "caption run"
[ "$(cat "$work/out/run.out")" = "Caption completate: modificate 2, gia' corrette 0, errori 0." ] ||
    fail "the run's final message"
echo "run: $(cat "$work/out/run.out")"
grep -q -F "Coda pronta: 2 messaggi da controllare." "$work/out/run.err" || fail "the log lines are on standard error"
"$tgsim" messages "$channel" --as "$phone" >"$work/out/messages.out"
sed 's/^/messages: /' "$work/out/messages.out"
echo "database.db: $(q "SELECT message_id || '=' || caption FROM files ORDER BY rowid" | tr '\n' ' ')"
grep -q "tmdb: 603" "$work/out/messages.out" || fail "Telegram shows tmdb: 603"
grep -q "tmdb: 604" "$work/out/messages.out" || fail "Telegram shows tmdb: 604"
[ "$(q "SELECT caption FROM files WHERE message_id = '$first'")" = "tmdb: 603" ] || fail "the index caption of $first"
[ "$(q "SELECT caption FROM files WHERE message_id = '$second'")" = "tmdb: 604" ] || fail "the index caption of $second"

media again caption enqueue --library "$lib" --type tmdb || fail "second caption enqueue"
timeout 120 "$qvctl" media caption run --phone "$phone" --library "$lib" --type tmdb >"$work/out/rerun.out" \
    2>"$work/out/rerun.err" || fail "second caption run"
echo "second run: $(cat "$work/out/rerun.out")"
grep -q "modificate 0" "$work/out/rerun.out" || fail "the second run changes nothing"
set +e
"$qvctl" media caption run --phone "$phone" --library "$lib" --type other >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown --type is a usage error"
set -e

# A pending poster with a local file, on the first film.
printf 'poster picture' >"$work/files/poster.jpg"
item=$(ms "SELECT id FROM media_items WHERE file_message_id = '$first'")
ms "INSERT INTO media_images (item_id, type, source_type, provider, local_path, upload_status, selected, created_at)
    VALUES ($item, 'poster', 'local', 'local', '$work/files/poster.jpg', 'pending', 1, 'now')"
timeout 120 "$qvctl" --json media covers sync --phone "$phone" --library "$lib" >"$work/out/covers.out" \
    2>"$work/out/covers.err" || fail "covers sync"
echo "covers sync: $(cat "$work/out/covers.out")"
check covers 'assert d["ok"] is True and d["counts"]["uploaded"] == 1 and d["counts"]["failed"] == 0, d'
cover=$(ms "SELECT filemanager_message_id FROM media_images WHERE item_id = $item")
name=$(q "SELECT file_name FROM files WHERE message_id = '$cover'")
[ -n "$name" ] || fail "the cover has a files row"
"$tgsim" --json messages "$channel" --as "$phone" >"$work/out/after.out"
python3 - "$work/out/after.out" "$cover" "$name" <<'PY' || fail "the channel holds the cover document"
import json, sys
messages = json.load(open(sys.argv[1]))["messages"]
found = [m for m in messages if str(m["id"]) == sys.argv[2]]
assert found, messages
text = found[0].get("text") or found[0].get("caption") or ""
lines = text.split("\n")
assert lines[0] == "FileName: " + sys.argv[3] and "Media-Type: poster" in lines, text
PY
echo "cover row: $(q "SELECT file_name || ' | ' || additional_info FROM files WHERE message_id = '$cover'")"
case "$(q "SELECT additional_info FROM files WHERE message_id = '$cover'")" in
media_cover=1\;media_image_id=*) ;;
*) fail "the cover row's additional_info" ;;
esac
timeout 120 "$qvctl" media covers sync --phone "$phone" --library "$lib" >"$work/out/covers2.out" \
    2>"$work/out/covers2.err" || fail "second covers sync"
echo "second sync: $(cat "$work/out/covers2.out")"
[ "$(cat "$work/out/covers2.out")" = "Nessuna copertina da sincronizzare." ] || fail "the second sync finds nothing"
# A rescan meets the uploaded cover in the drive: its image row keeps the provider and source it had.
before=$(ms "SELECT provider || '|' || source_type || '|' || filemanager_message_id FROM media_images WHERE item_id = $item")
media rescan scan --library "$lib" --refresh || fail "media scan --refresh"
after=$(ms "SELECT provider || '|' || source_type || '|' || filemanager_message_id FROM media_images WHERE item_id = $item")
echo "cover image row: $before -> $after"
[ "$before" = "$after" ] || fail "the rescan changed the cover's image row"
echo "media write-back: ok"
