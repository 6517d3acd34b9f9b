#!/usr/bin/env bash
# Stored files downloaded from a shell over a simulated store: a 24 MiB document striped over two bots and
# the account, a download killed with kill -9 that resumes from its blocks, a three-part group, a junk
# block folder that never reaches the file, and a missing message that leaves nothing behind.
# Usage: download_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
mib=$((1024 * 1024))

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
# The first configured bot is the primary one, which the stream bot pool leaves to the end-user bot.
for name in dl_main_bot dl_one_bot dl_two_bot; do
    token=$("$tgsim" bot add --owner "$phone" --username "$name")
    "$tgsim" admin set "$channel" "@$name" --rights post,edit,delete >/dev/null
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
mkdir -p "$work/files" "$work/got"
head -c $((24 * mib)) /dev/urandom >"$work/files/film.mkv"
"$tgsim" post file "$channel" "$work/files/film.mkv" --as "$phone" --document >/dev/null
for i in 1 2 3; do
    head -c $((2 * mib + i * 1000)) /dev/urandom >"$work/files/serie.mkv.00$i"
    "$tgsim" post file "$channel" "$work/files/serie.mkv.00$i" --as "$phone" --document >/dev/null
done
# A file and the path sidecar that places it in A/B.
printf 'clip bytes' >"$work/files/clip.mkv"
printf 'A/B\n' >"$work/files/clip.mkv.qvpath"
"$tgsim" post file "$channel" "$work/files/clip.mkv" --as "$phone" --document >/dev/null
"$tgsim" post file "$channel" "$work/files/clip.mkv.qvpath" --as "$phone" --document >/dev/null

login_account "$phone"
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect.out" 2>"$work/out/detect.err" ||
    fail "bot detect"
dest=$("$qvctl" fm mkdir D)
"$qvctl" channel scan --phone "$phone" --channel "$channel" --accurate --folder "$dest" \
    >"$work/out/scan.out" 2>"$work/out/scan.err" || fail "channel scan"
index="$QUIVERLY_DATA_DIR/database.db"
film=$(sqlite3 "$index" "SELECT message_id FROM files WHERE file_name = 'film.mkv'")
stored=$(sqlite3 "$index" "SELECT channel_id FROM files WHERE file_name = 'film.mkv'")
[ -n "$film" ] && [ -n "$stored" ] || fail "the document is not indexed"
get=(download get --phone "$phone" --channel "$stored")

# The tree restore reads the sidecar through the account and moves the file into A/B.
"$qvctl" --json fm restore-tree --folder "$dest" --phone "$phone" >"$work/out/restore.out" 2>"$work/out/restore.err" ||
    fail "fm restore-tree --phone"
python3 - "$index" "$dest" <<'PY' || fail "the clip is not in A/B"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
def child(parent, name):
    row = db.execute("SELECT id FROM folders WHERE parent_folders = ? AND name = ? AND status = 'active'",
                     (parent, name)).fetchone()
    assert row, (parent, name)
    return row[0]
b = child(child(sys.argv[2], "A"), "B")
(parent,) = db.execute("SELECT parent_id FROM files WHERE file_name = 'clip.mkv'").fetchone()
assert parent == b, (parent, b)
PY
[ "$(stat -c %a "$QUIVERLY_DATA_DIR/tmp")" = 700 ] || fail "the sidecar's folder is not private"

# Two bots and the account stripe the file.
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/striped.mkv" --bots 2 \
    >"$work/out/striped.out" 2>"$work/out/striped.err" || fail "the striped download"
grep -q -F "label=2/2 bot + main-user" "$work/out/striped.out" || fail "not striped over two bots: $(cat "$work/out/striped.out")"
cmp -s "$work/got/striped.mkv" "$work/files/film.mkv" || fail "the striped file differs from the source"

# A name of 254 bytes: its temporary and block files still fit beside it.
long=$(printf 'N%.0s' $(seq 1 250)).mkv
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/$long" --bots 0 \
    >"$work/out/long.out" 2>"$work/out/long.err" || fail "the download under a 254-byte name"
cmp -s "$work/got/$long" "$work/files/film.mkv" || fail "the file under a 254-byte name differs from the source"
rm -f "$work/got/$long"

# kill -9 once six blocks are on disk; the next run resumes from them.
"$tgsim" faults add --account "$phone" --method upload.getFile --action delay:400 --times -1 >/dev/null
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/resumed.mkv" --bots 0 \
    >"$work/out/killed.out" 2>"$work/out/killed.err" &
pid=$!
pids+=("$pid")
parts="$work/got/.resumed.mkv.qvparts"
for _ in $(seq 1 600); do
    [ "$(find "$parts" -name 'part_*' 2>/dev/null | wc -l)" -ge 6 ] && break
    kill -0 "$pid" 2>/dev/null || fail "the slowed download ended by itself"
    sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pids=()
"$tgsim" faults clear >/dev/null
[ -f "$parts/.quiverly-resume.json" ] || fail "no resume manifest after kill -9"
[ "$(find "$parts" -name 'part_*' | wc -l)" -ge 6 ] || fail "fewer than six blocks after kill -9"
[ ! -e "$work/got/resumed.mkv" ] || fail "a partial file reached the destination"
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/resumed.mkv" --bots 0 \
    >"$work/out/resumed.out" 2>"$work/out/resumed.err" || fail "the resumed download"
resumed=$(sed -n 's/.* resumed=\([0-9]*\)$/\1/p' "$work/out/resumed.out")
[ -n "$resumed" ] && [ "$resumed" -ge $((6 * mib)) ] || fail "resumed only '${resumed}' bytes"
cmp -s "$work/got/resumed.mkv" "$work/files/film.mkv" || fail "the resumed file differs from the source"
[ -z "$(find "$work/got" -name '.*')" ] || fail "a hidden folder is left: $(find "$work/got" -name '.*')"

# --pause-at stops the download there: exit 4, the resume state kept for the next run.
set +e
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/paused.mkv" --bots 0 --pause-at 50 \
    >"$work/out/paused.out" 2>"$work/out/paused.err"
rc=$?
set -e
[ "$rc" = 4 ] || fail "a paused download exits $rc"
[ -f "$work/got/.paused.mkv.qvparts/.quiverly-resume.json" ] || fail "the pause left no resume state"
[ ! -e "$work/got/paused.mkv" ] || fail "a paused download reached the destination"
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/paused.mkv" --bots 0 >"$work/out/unpaused.out" 2>&1 ||
    fail "the download after the pause"
cmp -s "$work/got/paused.mkv" "$work/files/film.mkv" || fail "the file after the pause differs from the source"

# The three-part group, by its virtual id.
group=$("$qvctl" --json fm ls --folder "$dest" --all | python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin if line.strip()]
print(next(r["message_id"] for r in rows if r.get("message_id", "").startswith("qvmulti:")))')
"$qvctl" download get --phone "$phone" --channel qvmulti --message "$group" --out "$work/got/serie.mkv" \
    >"$work/out/group.out" 2>"$work/out/group.err" || fail "the group download"
cat "$work/files/serie.mkv.001" "$work/files/serie.mkv.002" "$work/files/serie.mkv.003" >"$work/files/serie.mkv"
cmp -s "$work/got/serie.mkv" "$work/files/serie.mkv" || fail "the group differs from its parts joined"

# Blocks without a manifest are never adopted.
mkdir -p "$work/got/.junk.mkv.qvparts"
head -c "$mib" /dev/zero >"$work/got/.junk.mkv.qvparts/part_0"
"$qvctl" "${get[@]}" --message "$film" --out "$work/got/junk.mkv" --bots 0 >"$work/out/junk.out" 2>"$work/out/junk.err" ||
    fail "the download over a junk folder"
cmp -s "$work/got/junk.mkv" "$work/files/film.mkv" || fail "a junk block reached the file"

# A missing message: exit 1 with its text, nothing written.
mkdir -p "$work/missing"
set +e
"$qvctl" "${get[@]}" --message 999999 --out "$work/missing/none.mkv" >"$work/out/missing.out" 2>"$work/out/missing.err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a missing message exits $rc"
grep -q -F "Messaggio o media non trovato (ID=999999)" "$work/out/missing.err" || fail "the missing message's text"
[ -z "$(ls -A "$work/missing")" ] || fail "something was left beside --out: $(ls -A "$work/missing")"
echo "download shell checks passed"
