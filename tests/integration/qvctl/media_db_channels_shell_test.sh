#!/usr/bin/env bash
# The media database published to a channel from a shell over a simulated account: a film library scanned,
# `media publish --variants full` sends the TV-app snapshot, its manifest and the encrypted backup with
# their headed captions; after a title change a second run adds a patch; a third, whose first document
# lands while its answer stalls, is killed with kill -9 and run again: every document of that run is in
# the channel once and the registry holds one row per snapshot document.
# Usage: media_db_channels_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
ms() { sqlite3 "$mdb" "$1"; }
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:1" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:1"
export QUIVERLY_BOT_API_BASE_URL="http://127.0.0.1:9"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
backups=$("$tgsim" channel add --owner "$phone" --title Backups)
bare=${channel#-100}
mkdir -p "$work/files" "$work/got"
printf 'matrix bytes' >"$work/files/matrix.mkv"
posted_id() { python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
first=$("$tgsim" --json post file "$channel" "$work/files/matrix.mkv" --as "$phone" --document | posted_id)
login_account "$phone"

fm init init || fail "fm init"
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status) VALUES
   ('$first', '$bare', 12, 'The Matrix (1999).mkv', '2024', NULL, '$film', 'file', 'mkv', 'active')"
media add library add --name Film --type movie --folder "$film" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media scan scan --library "$lib" --mode classic || fail "media scan"

publish() {
    local name=$1
    shift
    timeout 120 "$qvctl" --json media publish --phone "$phone" --channel "$backups" "$@" \
        >"$work/out/$name.out" 2>"$work/out/$name.err"
}
# The channel's documents as "id<TAB>name<TAB>first caption line", oldest first.
documents() {
    "$tgsim" --json messages "$backups" --as "$phone" --limit 100 | python3 -c '
import json, sys
rows = [m for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]
for m in sorted(rows, key=lambda m: m["id"]):
    text = m.get("text") or m.get("caption") or ""
    print("%s\t%s\t%s" % (m["id"], m["media"]["name"], text.split("\n")[0]))'
}

publish first --variants full || fail "first publication: $(cat "$work/out/first.err")"
echo "first: $(cat "$work/out/first.out")"
documents >"$work/out/docs1.txt"
sed 's/^/channel: /' "$work/out/docs1.txt"
for pair in "quiverly_media_index.db.gz:Quiverly-Media-DB" \
    "quiverly_media_index.full.manifest.json.gz:Quiverly-Media-DB-Manifest" \
    "quiverly_media_index.db.gz.enc:Quiverly-Media-DB"; do
    grep -q -P "\t${pair%%:*}\t${pair##*:}\$" "$work/out/docs1.txt" || fail "the channel holds ${pair%%:*} headed ${pair##*:}"
done
check first 'assert [r["variant"] for r in d["results"]] == ["full", "full_manifest", "full_encrypted"], d
assert d["results"][1]["patches"] == 0, d'
[ "$(ms "SELECT COUNT(*) FROM media_remote_backups")" = 2 ] || fail "two snapshot documents registered"

ms "UPDATE media_items SET title = 'The Matrix Revisited' WHERE file_message_id = '$first'"
publish second --variants full || fail "second publication: $(cat "$work/out/second.err")"
check second 'assert d["results"][1]["patches"] == 1, d'
documents >"$work/out/docs2.txt"
patch_line=$(grep -P '\tQuiverly-Media-DB-Patch$' "$work/out/docs2.txt") || fail "the second run sends a patch"
patch_id=$(cut -f1 <<<"$patch_line")
"$tgsim" read "$backups" "$patch_id" --as "$phone" --out "$work/got/patch.db.gz" >/dev/null || fail "read the patch"
gunzip -c "$work/got/patch.db.gz" >"$work/got/patch.db"
[ "$(sqlite3 "$work/got/patch.db" "SELECT value FROM patch_meta WHERE key = 'magic'")" = "Quiverly-Media-DB-Patch-v1" ] ||
    fail "the patch's magic"
sqlite3 "$work/got/patch.db" "SELECT stable_key FROM patch_rows WHERE table_name = 'media_items'" | grep -q . ||
    fail "the patch carries the changed item"

# The third run: its first document lands and the answer never comes; killed once the channel shows it.
last=$(tail -n 1 "$work/out/docs2.txt" | cut -f1)
ms "UPDATE media_items SET title = 'The Matrix Again' WHERE file_message_id = '$first'"
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action landed_then:stall --times 1 >/dev/null
"$qvctl" --json media publish --phone "$phone" --channel "$backups" --variants full \
    >"$work/out/killed.out" 2>"$work/out/killed.err" &
pid=$!
pids+=("$pid")
landed=""
for _ in $(seq 1 600); do
    landed=$(documents | awk -F'\t' -v last="$last" '$1 > last' | head -n 1)
    [ -n "$landed" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$landed" ] || fail "the third run's first document never landed: $(cat "$work/out/killed.err")"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
"$tgsim" faults clear >/dev/null
publish resumed --variants full || fail "the rerun: $(cat "$work/out/resumed.err")"
grep -q -F "Riprendo la pubblicazione interrotta del" "$work/out/resumed.err" || fail "the rerun completes the interrupted run"
check resumed 'assert d["resumed"] is True and [r["variant"] for r in d["results"]] == ["full", "full_manifest", "full_encrypted"], d'
documents | awk -F'\t' -v last="$last" '$1 > last' >"$work/out/docs3.txt"
sed 's/^/third run: /' "$work/out/docs3.txt"
[ "$(cut -f2 "$work/out/docs3.txt" | sort | uniq -d)" = "" ] || fail "a document of the third run went twice"
[ "$(wc -l <"$work/out/docs3.txt")" = 4 ] || fail "the third run sent its snapshot, patch, manifest and backup"
for id in $(awk -F'\t' '$3 == "Quiverly-Media-DB" {print $1}' "$work/out/docs3.txt"); do
    [ "$(ms "SELECT COUNT(*) FROM media_remote_backups WHERE message_id = '$id'")" = 1 ] ||
        fail "snapshot document $id has one registry row"
done
[ "$(ms "PRAGMA integrity_check")" = ok ] || fail "the live database is whole"
[ "$(ms "SELECT title FROM media_items WHERE file_message_id = '$first'")" = "The Matrix Again" ] ||
    fail "the catalogue is unchanged"

# Every row of each table of the source but the registry, as text, table by table.
rows_of() { # database tables...
    local file=$1
    shift
    for t in "$@"; do
        echo "== $t"
        sqlite3 "$file" "SELECT * FROM \"$t\" ORDER BY 1"
    done
}
source_tables=$(ms "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('media_remote_backups',
    'sqlite_sequence') ORDER BY name")
# shellcheck disable=SC2086
rows_of "$mdb" $source_tables >"$work/out/source_rows.txt"

# A copy of the data root without its media database finds the backup from the captions alone.
copy="$work/copy"
cp -a "$QUIVERLY_DATA_DIR" "$copy"
rm -f "$copy"/quiverly_media.db*
rm -rf "$copy/media-db-incremental" "$copy/tmp"
QUIVERLY_DATA_DIR="$copy" timeout 120 "$qvctl" --json media restore --phone "$phone" --channel "$backups" \
    >"$work/out/fresh.out" 2>"$work/out/fresh.err" || fail "restore into a fresh root: $(tail -n 5 "$work/out/fresh.err")"
echo "fresh restore: $(cat "$work/out/fresh.out")"
# shellcheck disable=SC2086
rows_of "$copy/quiverly_media.db" $source_tables >"$work/out/restored_rows.txt"
diff "$work/out/source_rows.txt" "$work/out/restored_rows.txt" >"$work/out/rows.diff" ||
    fail "the restored tables hold the source's rows"
[ "$(sqlite3 "$copy/quiverly_media.db" "PRAGMA integrity_check")" = ok ] || fail "the restored file is whole"

# After a publication without encryption the restore still takes the encrypted backup.
publish plain --variants full --no-encrypt || fail "unencrypted publication: $(cat "$work/out/plain.err")"
ms "UPDATE media_items SET title = 'Local Edit' WHERE file_message_id = '$first'"
timeout 120 "$qvctl" --json media restore --phone "$phone" --channel "$backups" >"$work/out/restore.out" \
    2>"$work/out/restore.err" || fail "restore: $(tail -n 5 "$work/out/restore.err")"
check restore 'assert d["safety_copy"], d'
[ "$(ms "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'qv_app_%'")" = 0 ] || fail "a TV-app snapshot went live"
[ "$(ms "SELECT title FROM media_items WHERE file_message_id = '$first'")" = "The Matrix Again" ] ||
    fail "the restore brings the backup's catalogue"
safety=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["safety_copy"])' "$work/out/restore.out")
[ "$(sqlite3 "$safety" "SELECT title FROM media_items WHERE file_message_id = '$first'")" = "Local Edit" ] ||
    fail "the safety copy holds the catalogue it replaced"

# Refusals keep the live file: fewer items, a root without the key, a forged newest backup.
refused() { # name expected-text args...
    local name=$1 text=$2
    shift 2
    ms "UPDATE media_items SET title = 'Kept' WHERE file_message_id = '$first'"
    set +e
    timeout 120 "$qvctl" media restore --phone "$phone" --channel "$backups" "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
    local rc=$?
    set -e
    [ "$rc" = 1 ] || fail "$name: the restore is refused (exit $rc)"
    grep -q -F "$text" "$work/out/$name.err" || fail "$name: the refusal says $text"
    [ "$(ms "SELECT title FROM media_items WHERE file_message_id = '$first'")" = "Kept" ] || fail "$name: the live file stays"
}
ms "INSERT INTO media_items (library_id, type, title, created_at, updated_at) VALUES ($lib, 'movie', 'Extra', 'x', 'x')"
refused fewer "meno contenuti del catalogo attuale"
ms "DELETE FROM media_items WHERE title = 'Extra'"
key_file=$(timeout 60 "$qvctl" --json media backup-key show | python3 -c 'import json, sys; print(json.load(sys.stdin)["file"])')
mv "$key_file" "$work/key.saved"
refused nokey "rifiutato"
mv "$work/key.saved" "$key_file"
enc_id=$(documents | awk -F'\t' '$2 == "quiverly_media_index.db.gz.enc" {print $1}' | tail -n 1)
"$tgsim" --json messages "$backups" --as "$phone" --limit 100 | python3 -c '
import json, sys
for m in json.load(sys.stdin)["messages"]:
    if str(m["id"]) == sys.argv[1]:
        print(m.get("text") or m.get("caption") or "", end="")' "$enc_id" >"$work/caption.txt"
head -c 4096 /dev/urandom >"$work/files/quiverly_media_index.db.gz.enc"
"$tgsim" post file "$backups" "$work/files/quiverly_media_index.db.gz.enc" --as "$phone" --document \
    --caption "$(cat "$work/caption.txt")" >/dev/null
refused forged "SHA256"
timeout 120 "$qvctl" media restore --phone "$phone" --channel "$backups" --message "$enc_id" >"$work/out/older.out" \
    2>"$work/out/older.err" || fail "--message picks the genuine backup"

# Killed at several moments, a restore leaves a file that is whole and wholly old or wholly new.
for delay in 0.2 0.5 0.8 1.1 1.5 2.0; do
    ms "UPDATE media_items SET title = 'Before Kill' WHERE file_message_id = '$first'"
    "$qvctl" media restore --phone "$phone" --channel "$backups" --message "$enc_id" \
        >"$work/out/kill.out" 2>"$work/out/kill.err" &
    pid=$!
    pids+=("$pid")
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    media init init || fail "init after a restore killed at ${delay}s"
    [ "$(ms "PRAGMA integrity_check")" = ok ] || fail "killed at ${delay}s: the file is whole"
    title=$(ms "SELECT title FROM media_items WHERE file_message_id = '$first'")
    case "$title" in
    "Before Kill" | "The Matrix Again") echo "killed at ${delay}s: $title" ;;
    *) fail "killed at ${delay}s: the catalogue is $title" ;;
    esac
done
echo "media db channels shell test passed"
