#!/usr/bin/env bash
# Players that seek and probe on three bots: `ffmpeg -ss 59` on a 60 s 720p MKV decodes the file's own
# frame every time (its earlier ranges' bots serve the next seek at once), and ffprobe over five different
# files takes at most a second per file more than ffprobe over one of them five times (a new file starts on
# the bots the last one held, with no wait for their idle time: that wait cost 1.5 s per file). The bound is
# the fault's size, not a speed figure, so a loaded machine does not trip it.
# Usage: stream_seek_shell_test.sh QV_STREAM_HARNESS
set -euo pipefail

harness=$1
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mkdir -p "$work/data" "$work/in"
quiet=(-hide_banner -loglevel error)
ffmpeg -nostdin "${quiet[@]}" -f lavfi -i testsrc2=duration=60:size=1280x720:rate=25 -c:v mpeg4 -q:v 5 \
    "$work/in/film.mkv" || fail "making the film"
posts=(--post "$work/in/film.mkv")
for i in 1 2 3 4 5; do
    ffmpeg -nostdin "${quiet[@]}" -f lavfi -i "testsrc2=duration=8:size=640x360:rate=25" -c:v mpeg4 \
        -metadata title="clip $i" "$work/in/clip$i.mkv" || fail "making clip $i"
    posts+=(--post "$work/in/clip$i.mkv")
done

"$harness" --data-root "$work/data" --port 0 --fixture --bots 3 --refresh-cache "${posts[@]}" \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 6
mapfile -t links < <(sed -n 's/^link //p' "$work/harness.out")
[ "${#links[@]}" -eq 6 ] || fail "expected six links"
case ${links[0]} in http://127.0.0.1:*) ;; *) fail "link off loopback: ${links[0]}" ;; esac

frame() { ffmpeg -nostdin "${quiet[@]}" -ss 59 -i "$1" -frames:v 1 -f rawvideo -pix_fmt gray -y "$2"; }
frame "$work/in/film.mkv" "$work/local.gray" || fail "ffmpeg -ss 59 on the file"
[ "$(stat -c %s "$work/local.gray")" -eq $((1280 * 720)) ] || fail "no whole frame from the file"
for i in $(seq 20); do
    frame "${links[0]}" "$work/linked.gray" || fail "ffmpeg -ss 59 through the link, try $i"
    cmp -s "$work/linked.gray" "$work/local.gray" || fail "try $i: the frame at 59 s differs from the file's"
done

probe() { ffprobe "${quiet[@]}" -show_entries format=duration -of csv=p=0 "$1" >/dev/null; }
now() { date +%s.%N; }
began=$(now)
for i in 1 2 3 4 5; do probe "${links[$i]}" || fail "ffprobe of clip $i"; done
different=$(awk -v a="$began" -v b="$(now)" 'BEGIN { print b - a }')
began=$(now)
for i in 1 2 3 4 5; do probe "${links[1]}" || fail "ffprobe of clip 1, time $i"; done
same=$(awk -v a="$began" -v b="$(now)" 'BEGIN { print b - a }')
awk -v d="$different" -v s="$same" 'BEGIN { exit !(d <= s + 5) }' ||
    fail "five files took ${different}s against ${same}s for one file five times"

grep -E 'Errore in /stream|rinviato' "$work/harness.out" "$work/harness.err" && fail "a request failed or was refused"

stop_harness
echo "PASS: 20 seeks to 59 s gave the file's frame; five files ${different}s, one file five times ${same}s"
