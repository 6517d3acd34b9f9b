#!/usr/bin/env bash
# File reads through the harness's WebDAV share as outside clients make them: a 5 MiB file and a
# three-part group of 3 MiB exported as "Film". rclone reads slices (the start, inside a part, across the
# group's part boundary, the last byte) and copies whole files, cadaver gets them, davfs2 mounts the share
# read-only and reads a named path, each compared with its source; curl checks the 416 and a folder's 405;
# the FUSE bridge serves a range with the token of plugin/server/fuse/bridge.token and refuses without it.
# Usage: webdav_read_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

password='read-pass-7'
data="$work/data"
mkdir -p "$data" "$work/in" "$work/out" "$work/home"
head -c 5242880 /dev/urandom >"$work/in/film.mkv"
head -c 3145728 /dev/urandom >"$work/in/serie.mkv"

"$harness" --data-root "$data" --port 0 --fixture --bots 2 --register-bots \
    --post "$work/in/film.mkv" --post-parts 3 "$work/in/serie.mkv" \
    --webdav Film=/Film >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 2
wait_for_webdav_url
base=${url%/webdav/}

export QUIVERLY_DATA_DIR="$data"
printf '%s\n' "$password" | "$qvctl" webdav password >/dev/null || fail "qvctl webdav password"
sleep 2.5 # the share reads its settings at most every 2 s

# slice FILE OFFSET COUNT: those bytes of a source file.
slice() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
status() { curl -sS --max-time 60 -o "$work/b" -D "$work/h" -w '%{http_code}' "$@"; }
header() { tr -d '\r' <"$work/h" | sed -n "s/^$1: //Ip" | tail -n 1; }
creds=(-u "quiverly:$password")

# curl: a bad range, a folder, and a range compared with its source.
[ "$(status "${creds[@]}" -r 5-1 "${url}Film/film.mkv")" = 416 ] || fail "curl -r 5-1: $(cat "$work/b")"
[ "$(header Content-Range)" = "bytes */5242880" ] || fail "416 Content-Range: $(header Content-Range)"
[ "$(status "${creds[@]}" "${url}Film/")" = 405 ] || fail "GET on a folder"
[ "$(header Allow)" = "OPTIONS, PROPFIND" ] || fail "folder Allow: $(header Allow)"
[ "$(status "${creds[@]}" -r 1048570-1048600 "${url}Film/serie.mkv")" = 206 ] || fail "curl range of the group"
cmp -s "$work/b" <(slice "$work/in/serie.mkv" 1048570 31) || fail "curl range of the group differs"

# rclone: slices and whole copies.
export RCLONE_CONFIG_QV_TYPE=webdav RCLONE_CONFIG_QV_URL="$url" RCLONE_CONFIG_QV_VENDOR=other
export RCLONE_CONFIG_QV_USER=quiverly
RCLONE_CONFIG_QV_PASS=$(printf '%s' "$password" | rclone obscure -)
export RCLONE_CONFIG_QV_PASS
: >"$work/rclone.conf"
rc() { rclone --config "$work/rclone.conf" "$@" 2>>"$work/rclone.err"; }
for spec in film.mkv:0:1000 film.mkv:2500000:70000 film.mkv:5242879:1 \
    serie.mkv:0:4096 serie.mkv:1500000:10000 serie.mkv:1048570:20 serie.mkv:2097140:100 serie.mkv:3145727:1; do
    IFS=: read -r name offset count <<<"$spec"
    rc cat --offset "$offset" --count "$count" "qv:Film/$name" >"$work/out/slice" || fail "rclone cat $spec: $(cat "$work/rclone.err")"
    cmp -s "$work/out/slice" <(slice "$work/in/$name" "$offset" "$count") || fail "rclone cat $spec differs"
done
for name in film.mkv serie.mkv; do
    rc copy "qv:Film/$name" "$work/out/rclone/" || fail "rclone copy $name: $(cat "$work/rclone.err")"
    cmp -s "$work/out/rclone/$name" "$work/in/$name" || fail "rclone copy of $name differs"
done
echo "rclone: slices and copies equal their sources"

# cadaver: whole files.
printf 'machine 127.0.0.1\nlogin quiverly\npassword %s\n' "$password" >"$work/home/.netrc"
chmod 600 "$work/home/.netrc"
printf 'cd Film\nget film.mkv %s\nget serie.mkv %s\nquit\n' "$work/out/cadaver-film" "$work/out/cadaver-serie" |
    HOME="$work/home" cadaver "$url" >"$work/cadaver.out" 2>&1 || fail "cadaver: $(cat "$work/cadaver.out")"
cmp -s "$work/out/cadaver-film" "$work/in/film.mkv" || fail "cadaver get film.mkv differs: $(cat "$work/cadaver.out")"
cmp -s "$work/out/cadaver-serie" "$work/in/serie.mkv" || fail "cadaver get serie.mkv differs"
echo "cadaver: gets equal their sources"

# davfs2, read-only and without locks; only named paths (its listing fails on this kernel).
mnt="$work/mnt"
mkdir -p "$mnt" "$work/davfs/cache"
# mount.davfs drops to its own user, which must reach its cache folder.
chmod 711 "$work" "$work/davfs"
chgrp davfs2 "$work/davfs/cache" 2>/dev/null && chmod 775 "$work/davfs/cache" || chmod 777 "$work/davfs/cache"
printf 'use_locks 0\nsecrets %s\ncache_dir %s\n' "$work/davfs/secrets" "$work/davfs/cache" >"$work/davfs/davfs2.conf"
printf '%s quiverly %s\n' "$url" "$password" >"$work/davfs/secrets"
chmod 600 "$work/davfs/secrets"
mount -t davfs -o ro,conf="$work/davfs/davfs2.conf" "$url" "$mnt" </dev/null >"$work/davfs.out" 2>&1 ||
    fail "mount -t davfs: $(cat "$work/davfs.out")"
davfs_ok=0
cmp -s "$mnt/Film/film.mkv" "$work/in/film.mkv" && davfs_ok=1
umount "$mnt" >/dev/null 2>&1 || umount -l "$mnt" >/dev/null 2>&1 || true
[ "$davfs_ok" = 1 ] || fail "davfs2 read of Film/film.mkv differs"
echo "davfs2: a named path equals its source"

# The FUSE bridge, with and without the token.
read -r message channel < <(sed -n 's/^posted \([^ ]*\) \([^ ]*\) 5242880 .*/\1 \2/p' "$work/harness.out" | head -n 1)
[ -n "$message" ] || fail "no posted line of film.mkv"
token=$(cat "$data/plugin/server/fuse/bridge.token")
[ "$(stat -c %a "$data/plugin/server/fuse/bridge.token")" = 600 ] || fail "bridge.token is not 0600"
bridge="$base/__quiverly_fuse__/file/$channel/$message?name=film.mkv&size=5242880"
[ "$(status -H "X-Quiverly-Fuse-Token: $token" -A Quiverly-FUSE/1.0 -r 3145728-4194303 "$bridge")" = 206 ] ||
    fail "bridge with the token: $(cat "$work/b")"
cmp -s "$work/b" <(slice "$work/in/film.mkv" 3145728 1048576) || fail "bridge bytes differ"
[ "$(status -r 0-99 "$bridge")" = 403 ] || fail "bridge without the token"
echo "bridge: 206 with the token, 403 without"

stop_harness
echo "ok"
