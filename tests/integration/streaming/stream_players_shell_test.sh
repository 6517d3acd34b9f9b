#!/usr/bin/env bash
# Real players against the harness's stream links: ffprobe reads a 20 s MP4's duration, ffmpeg seeks to 12 s
# and decodes the same frame as from the file itself, and a banned (address, User-Agent) pair behind a proxy
# gets the ban video in place of the file. The bots read the channel from the start, and the text file is
# asked for right after the video: the video player's session gives its bots back for it instead of keeping
# them for its idle time.
# Usage: stream_players_shell_test.sh QV_STREAM_HARNESS
set -euo pipefail

harness=$1
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mkdir -p "$work/data/video" "$work/in"
quiet=(-hide_banner -loglevel error)
ffmpeg -nostdin "${quiet[@]}" -f lavfi -i testsrc=duration=20:size=1280x720:rate=25 -c:v mpeg4 -q:v 2 \
    "$work/in/clip.mp4" || fail "making the clip"
ffmpeg -nostdin "${quiet[@]}" -f lavfi -i color=c=red:duration=1:size=64x64:rate=5 -c:v mpeg4 \
    "$work/data/video/bann-permanente.mp4" || fail "making the ban video"
[ "$(stat -c %s "$work/in/clip.mp4")" -gt $((1024 * 1024)) ] || fail "the clip fits a whole-file download"
printf 'plain notes, not a video\n' >"$work/in/notes.txt"

"$harness" --data-root "$work/data" --port 0 --fixture --bots 2 --register-bots \
    --post "$work/in/clip.mp4" --post "$work/in/notes.txt" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 2
mapfile -t links < <(sed -n 's/^link //p' "$work/harness.out")
[ "${#links[@]}" -eq 2 ] || fail "expected two links"
clip=${links[0]} notes=${links[1]}
case $clip in http://127.0.0.1:*) ;; *) fail "link off loopback: $clip" ;; esac

# ffprobe finds the duration. The clip is larger than a whole-file download and its index sits at its end:
# the player reaches it through ranges.
duration=$(ffprobe "${quiet[@]}" -show_entries format=duration -of csv=p=0 "$clip") || fail "ffprobe"
awk -v d="$duration" 'BEGIN { exit !(d >= 19.9 && d <= 20.1) }' || fail "duration $duration, not 20 s"

# ffmpeg seeks to 12 s through the link and decodes the frame it decodes from the file.
frame() { ffmpeg -nostdin "${quiet[@]}" -ss 12 -i "$1" -frames:v 1 -f rawvideo -pix_fmt gray -y "$2"; }
frame "$clip" "$work/linked.gray" || fail "ffmpeg -ss 12 through the link"
frame "$work/in/clip.mp4" "$work/local.gray" || fail "ffmpeg -ss 12 on the file"
[ "$(stat -c %s "$work/linked.gray")" -eq $((1280 * 720)) ] || fail "no whole frame decoded"
cmp -s "$work/linked.gray" "$work/local.gray" || fail "the frame at 12 s differs from the file's"

# A remote client (behind a proxy) is served the file until its pair is banned, then the ban video.
remote=(-sS -H "X-Forwarded-For: 203.0.113.7" -A "BadPlayer/1.0")
curl "${remote[@]}" -o "$work/before.body" -w '%{http_code} %{content_type}\n' "$notes" >"$work/before.head" ||
    fail "curl before the ban"
read -r code type <"$work/before.head"
[ "$code" = 200 ] && [ "${type%%;*}" = text/plain ] || fail "before the ban: $code $type"
cmp -s "$work/before.body" "$work/in/notes.txt" || fail "before the ban: wrong body"

sqlite3 -cmd '.timeout 5000' "$work/data/database.db" \
    "INSERT INTO blacklist (ip, user_agent, ban_type) VALUES ('127.0.0.1', 'BadPlayer/1.0', 'permanent')" ||
    fail "inserting the ban"
curl "${remote[@]}" -o "$work/banned.body" -w '%{http_code} %{content_type}\n' "$notes" >"$work/banned.head" ||
    fail "curl after the ban"
read -r code type <"$work/banned.head"
[ "$code" = 200 ] && [ "$type" = video/mp4 ] || fail "banned: $code $type"
cmp -s "$work/banned.body" "$work/data/video/bann-permanente.mp4" || fail "banned: not the ban video"
# Another User-Agent from the same address, and the banned one from this machine itself, still get the file.
curl -sS -H "X-Forwarded-For: 203.0.113.7" -A "GoodPlayer/2.0" -o "$work/other.body" "$notes" &&
    cmp -s "$work/other.body" "$work/in/notes.txt" || fail "another User-Agent was refused"
curl -sS -A "BadPlayer/1.0" -o "$work/local.body" "$notes" &&
    cmp -s "$work/local.body" "$work/in/notes.txt" || fail "this machine's player was refused"
echo "ok"
