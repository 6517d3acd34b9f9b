#!/usr/bin/env bash
# Thumbnails filled from a shell: a picture posted as a photo, a video posted with a thumbnail and a text
# file are scanned into the index; one forced batch stores both thumbnails, a second attempts nothing, a
# negative limit stops at once and a bad number is a usage error that downloads nothing. The information
# dialog's fields of a scanned file and of the root come out of qvctl fm info.
# Usage: channel_thumbs_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
mkdir -p "$work/files"
convert -size 1200x800 gradient:skyblue-navy "$work/files/wide.jpg"
convert -size 320x180 xc:orange "$work/files/frame.jpg"
head -c 200000 /dev/urandom >"$work/files/clip.mp4"
printf 'a small note' >"$work/files/note.txt"
photo=$("$tgsim" post photo "$channel" "$work/files/wide.jpg" --as "$phone" --caption "FileName: wide.jpg")
video=$("$tgsim" post file "$channel" "$work/files/clip.mp4" --as "$phone" --document --thumb "$work/files/frame.jpg")
"$tgsim" post file "$channel" "$work/files/note.txt" --as "$phone" --document >/dev/null

login_account "$phone"

"$qvctl" channel scan --phone "$phone" --channel "$channel" --accurate >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the accurate scan"

thumbs=(channel thumbs --phone "$phone")
"$qvctl" --json "${thumbs[@]}" --force >"$work/out/first.json" 2>"$work/out/first.err" || fail "the first batch"
cache=$(python3 - "$work/out/first.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["status"] == "done" and r["attempted"] == 2 and r["downloaded"] == 2 and r["exhausted"] is True, r
assert r["next_cursor"] is None, r
print(r["cache_path"])
PY
) || fail "the first batch's record"
bare=${channel#-100} # the scan stores the bare channel id, and the file is named after the stored form
for id in "$photo" "$video"; do
    file="$cache/thumb_${id}chid${bare}.jpg"
    [ -f "$file" ] || fail "no thumbnail $file"
    size=$(identify -format '%w %h' "$file")
    read -r w h <<<"$size"
    [ "$w" -le 256 ] && [ "$h" -le 256 ] || fail "thumbnail $file is $size"
done
[ "$(identify -format '%w' "$cache/thumb_${photo}chid${bare}.jpg")" = 256 ] || fail "the photo's thumbnail"
ls "$cache" | grep -q '^temp_' && fail "a temporary file was left in $cache"

"$qvctl" --json "${thumbs[@]}" --force >"$work/out/second.json" 2>"$work/out/second.err" || fail "the second batch"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["attempted"] == 0 and r["downloaded"] == 0, r' \
    "$work/out/second.json" || fail "the second batch attempted something"

status=0
"$qvctl" --json "${thumbs[@]}" --force --limit -1 >"$work/out/limit.json" 2>"$work/out/limit.err" || status=$?
[ "$status" = 1 ] || fail "--limit -1 exited $status"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r == {"downloaded": 0, "skipped": 0, "status": "limit_zero"}, r' \
    "$work/out/limit.json" || fail "--limit -1 record"

rm -f "$cache"/thumb_*
status=0
"$qvctl" "${thumbs[@]}" --force --size abc >"$work/out/bad.out" 2>"$work/out/bad.err" || status=$?
[ "$status" = 2 ] || fail "--size abc exited $status"
grep -q '^usage: qvctl' "$work/out/bad.err" || fail "--size abc printed no usage"
[ -z "$(ls "$cache")" ] || fail "--size abc downloaded something"
"$qvctl" --json fm info --message "$video" --channel "$bare" >"$work/out/info.json" 2>"$work/out/info.err" ||
    fail "fm info of the video"
python3 - "$work/out/info.json" "$video" "$channel" <<'PY' || fail "fm info fields"
import json, sys
r = json.load(open(sys.argv[1]))
fields = {f["label"]: f["value"] for f in r["fields"]}
assert r["window_title"] == "Info file", r
assert fields["Message ID"] == sys.argv[2] and fields["Channel ID Telegram"] == sys.argv[3], fields
assert fields["Nome file"] == "clip.mp4" and fields["Canale"] == "(non trovato nella cache locale)", fields
PY
"$qvctl" --json fm info --folder 0000000000 >"$work/out/root.json" 2>"$work/out/root.err" || fail "fm info of the root"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); f = {x["label"]: x["value"] for x in r["fields"]}; assert f["File ricorsivi"] == "3", f' \
    "$work/out/root.json" || fail "fm info of the root counts"
status=0
"$qvctl" fm info --folder 0000000000 --message 1 >"$work/out/info-bad.out" 2>"$work/out/info-bad.err" || status=$?
[ "$status" = 2 ] || fail "fm info with both a file and a folder exited $status"
echo "channel thumbs: ok"
