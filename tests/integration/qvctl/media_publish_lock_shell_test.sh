#!/usr/bin/env bash
# One publication or restore of the media database at a time, across processes: a `qvctl media publish`
# slowed by a stored delay on upload.saveFilePart holds the lock while a second publish and a restore exit 1
# with the lock's text; once the first ends, the channel holds each of its documents once.
# Usage: media_publish_lock_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
busy="Pubblicazione o ripristino media già in corso."
export QUIVERLY_TMDB_API_URL="http://127.0.0.1:1" QUIVERLY_TMDB_IMAGE_URL="http://127.0.0.1:1"
export QUIVERLY_BOT_API_BASE_URL="http://127.0.0.1:9"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
backups=$("$tgsim" channel add --owner "$phone" --title Backups)
mkdir -p "$work/files"
printf 'matrix bytes' >"$work/files/matrix.mkv"
first=$("$tgsim" --json post file "$channel" "$work/files/matrix.mkv" --as "$phone" --document |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
login_account "$phone"
fm init init || fail "fm init"
fm film mkdir Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status) VALUES
   ('$first', '${channel#-100}', 12, 'The Matrix (1999).mkv', '2024', NULL, '$film', 'file', 'mkv', 'active')"
media add library add --name Film --type movie --folder "$film" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media scan scan --library "$lib" --mode classic || fail "media scan"

documents() {
    "$tgsim" --json messages "$backups" --as "$phone" --limit 100 | python3 -c '
import json, sys
rows = [m for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]
for m in sorted(rows, key=lambda m: m["id"]):
    print(m["media"]["name"])'
}

"$tgsim" faults add --account "$phone" --method upload.saveFilePart --action delay:3000 --times -1 >/dev/null
timeout 240 "$qvctl" --json media publish --phone "$phone" --channel "$backups" --variants full \
    >"$work/out/slow.out" 2>"$work/out/slow.err" &
slow=$!
pids+=("$slow")
# The lock is a flock on the state folder's publish.lock: held once another process cannot take it.
lockfile="$QUIVERLY_DATA_DIR/media-db-incremental/publish.lock"
held=""
for _ in $(seq 1 600); do
    if [ -e "$lockfile" ] && ! flock -n "$lockfile" true; then
        held=yes
        break
    fi
    kill -0 "$slow" 2>/dev/null || break
    sleep 0.1
done
[ -n "$held" ] || fail "the slow publication never held the lock: $(cat "$work/out/slow.err")"

refused() { # name command...
    local name=$1
    shift
    set +e
    timeout 120 "$qvctl" media "$@" --phone "$phone" --channel "$backups" >"$work/out/$name.out" 2>"$work/out/$name.err"
    local rc=$?
    set -e
    [ "$rc" = 1 ] || fail "$name exits 1 while the publication runs (got $rc): $(cat "$work/out/$name.err")"
    grep -q -F "$busy" "$work/out/$name.err" || fail "$name says: $busy ($(cat "$work/out/$name.err"))"
}
refused second publish --variants full
refused restore restore
kill -0 "$slow" 2>/dev/null || fail "the first publication outlived both refusals"

"$tgsim" faults clear >/dev/null
wait "$slow" || fail "the first publication: $(cat "$work/out/slow.err")"
check slow 'assert [r["variant"] for r in d["results"]] == ["full", "full_manifest", "full_encrypted"], d'
documents >"$work/out/docs.txt"
sed 's/^/channel: /' "$work/out/docs.txt"
[ "$(sort "$work/out/docs.txt" | uniq -d)" = "" ] || fail "a document went twice"
[ "$(wc -l <"$work/out/docs.txt")" = 3 ] || fail "the channel holds the snapshot, its manifest and the backup"
echo "media publish lock shell test passed"
