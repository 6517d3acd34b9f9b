#!/usr/bin/env bash
# The read-only FUSE mount of the drive through qvctl, over the harness's real server on the simulated
# Telegram: start puts a fuse.quiverly mount at FUSE_MOUNTPOINT with the share's names and sizes (files
# 0444, folders 0555); cp, cmp, dd slices (one across a group's part boundary) and ffprobe read it as local
# files; writes are refused; a folder made in the index shows within the revision interval; a busy stop
# exits 1 and leaves the mount reading; a mount whose process died is replaced; with the server killed an
# unread file gives an input/output error and stop leaves nothing; the mount process's command line holds no
# token; the server's own stop takes the mount down before its listener closes.
# Without /dev/fuse the test is skipped (exit 77) with a message.
# Usage: fuse_mount_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

if [ ! -c /dev/fuse ]; then
    echo "SKIP: /dev/fuse is missing: no FUSE mount can be made on this machine"
    exit 77
fi
command -v fusermount3 >/dev/null || fail "fusermount3 is not installed"
command -v ffprobe >/dev/null || fail "ffprobe is not installed"

mnt="$work/mnt"
mnt2="$work/mnt2"
# The file system type mounted at $1, or nothing.
mount_type() { awk -v m="$1" '$5 == m { for (i = 7; i <= NF; i++) if ($i == "-") { print $(i + 1); exit } }' /proc/self/mountinfo; }
mount_pid() { tr -d '\n' 2>/dev/null <"$1/plugin/server/fuse/fuse.pid" || true; }
# Never leave a mount or its process behind: unmount by path, end by pid.
teardown() {
    for d in "$work/data" "$work/data2"; do
        local left
        left=$(mount_pid "$d")
        [ -n "$left" ] && kill -9 "$left" 2>/dev/null || true
    done
    for m in "$mnt" "$mnt2"; do
        [ -n "$(mount_type "$m")" ] && { fusermount3 -uz "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
    done
    [ -n "${shell_pid:-}" ] && kill -9 "$shell_pid" 2>/dev/null || true
    cleanup
}
trap teardown EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Our mount processes still alive (a zombie waiting for its new parent counts as gone). Only this run's:
# their data root is ours, while other runs on the machine mount with the same qvctl.
mount_processes() {
    local p args
    for p in /proc/[0-9]*; do
        [ "$(awk '{ print $3 }' "$p/stat" 2>/dev/null || true)" = Z ] && continue
        args=$( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null || true)
        case "$args" in *"$qvctl --mount "*) ;; *) continue ;; esac
        if grep -qz "^QUIVERLY_DATA_DIR=$work/" "$p/environ" 2>/dev/null; then echo "$args"; fi
    done
}

mkdir -p "$work/data" "$work/in"
head -c 5242880 /dev/urandom >"$work/in/big.bin"
head -c 3000003 /dev/urandom >"$work/in/group.bin"
quiet=(-hide_banner -loglevel error)
ffmpeg -nostdin "${quiet[@]}" -f lavfi -i testsrc=duration=20:size=320x240:rate=25 -c:v mpeg4 -q:v 5 \
    "$work/in/clip.mp4"
port=$(free_port)
cat >"$work/data/config.json" <<JSON
{
  "SERVER_BIND_PORT": $port,
  "FUSE_MOUNTPOINT": "$mnt",
  "FUSE_REVISION_CHECK_INTERVAL_SECONDS": 1
}
JSON
"$harness" --data-root "$work/data" --fixture --bots 2 --register-bots --post "$work/in/big.bin" \
    --post "$work/in/clip.mp4" --post-parts 3 "$work/in/group.bin" --webdav Film=/Film \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 3
wait_for_webdav_url
export QUIVERLY_DATA_DIR="$work/data"

"$qvctl" exports fuse start >"$work/start.out" 2>&1 || fail "start: $(cat "$work/start.out")"
[ "$(mount_type "$mnt")" = fuse.quiverly ] || fail "no fuse.quiverly mount at $mnt: $(mount_type "$mnt")"
"$qvctl" exports fuse start >"$work/start2.out" 2>&1 || fail "a second start: $(cat "$work/start2.out")"
mpid=$(mount_pid "$work/data")
[ -n "$mpid" ] || fail "no pid file"
read -r state spid spoint < <("$qvctl" exports fuse status)
[ "$state $spid $spoint" = "mounted $mpid $mnt" ] || fail "status: $state $spid $spoint"
# A status file that lags behind (or was left by an earlier run) never makes a live mount read "stopped".
status_file="$work/data/plugin/server/fuse/status.json"
cp "$status_file" "$work/status.keep"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); d["state"]="stopped"; json.dump(d, open(sys.argv[1], "w"))' "$status_file"
read -r state spid _ < <("$qvctl" exports fuse status)
[ "$state $spid" = "mounted $mpid" ] || fail "status with a stale file: $state $spid"
cp "$work/status.keep" "$status_file"

# The names, sizes and modes of the share's listing.
ls -la "$mnt" "$mnt/Film" >"$work/ls.out" || fail "ls -la"
listing=$(cd "$mnt" && stat -c '%a %s %n' Film Film/big.bin Film/clip.mp4 Film/group.bin)
expected="555 0 Film
444 5242880 Film/big.bin
444 $(stat -c %s "$work/in/clip.mp4") Film/clip.mp4
444 3000003 Film/group.bin"
[ "$listing" = "$expected" ] || fail "listing: $listing"
[ "$(ls "$mnt/Film" | tr '\n' ' ')" = "big.bin clip.mp4 group.bin " ] || fail "names: $(ls "$mnt/Film")"
[ "$(stat -c %U "$mnt/Film/big.bin")" = "$(id -un)" ] || fail "not owned by the mounting user"

cp "$mnt/Film/big.bin" "$work/copy.bin" || fail "cp"
cmp "$work/copy.bin" "$work/in/big.bin" || fail "cp differs"
cmp <(dd if="$mnt/Film/big.bin" bs=1M skip=3 count=2 2>/dev/null) \
    <(dd if="$work/in/big.bin" bs=1M skip=3 count=2 2>/dev/null) || fail "dd skip=3 count=2 differs"
# The parts are 1000001 bytes: 50000-byte blocks 19 and 20 cross the first boundary.
cmp <(dd if="$mnt/Film/group.bin" bs=50000 skip=19 count=2 2>/dev/null) \
    <(dd if="$work/in/group.bin" bs=50000 skip=19 count=2 2>/dev/null) || fail "dd across the part boundary differs"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$mnt/Film/clip.mp4") || fail "ffprobe"
awk -v d="$duration" 'BEGIN { exit !(d >= 19.9 && d <= 20.1) }' || fail "ffprobe duration $duration"

for write in "touch $mnt/Film/new.txt" "mkdir $mnt/Film/new" "touch $mnt/Film/big.bin"; do
    if $write 2>"$work/write.err"; then fail "$write succeeded"; fi
    grep -q "Read-only file system" "$work/write.err" || fail "$write: $(cat "$work/write.err")"
done

# A folder made in the index shows within the revision interval (1 s here).
film_id=$(sed -n 's/^folder \([0-9a-f]*\) \/Film$/\1/p' "$work/harness.out")
"$qvctl" fm mkdir --parent "$film_id" Nuova >/dev/null || fail "fm mkdir"
# The bound leaves room for a loaded machine and stays far below the 60 s the kernel keeps entries.
seen=
for _ in $(seq 150); do
    if ls "$mnt/Film" | grep -qx Nuova; then seen=1; break; fi
    sleep 0.1
done
[ -n "$seen" ] || fail "the new folder is not listed within 15 s"

token=$(cat "$work/data/plugin/server/fuse/bridge.token")
[ -n "$token" ] || fail "no bridge token"
if tr '\0' ' ' <"/proc/$mpid/cmdline" | grep -qF "$token"; then fail "the token is on the mount's command line"; fi
if tr '\0' '\n' <"/proc/$mpid/environ" | grep -qF "$token"; then fail "the token is in the mount's environment"; fi

# A shell inside the mount makes it busy: the stop says so and everything keeps reading.
(cd "$mnt/Film" && exec sleep 60) &
shell_pid=$!
for _ in $(seq 200); do [ "$(readlink "/proc/$shell_pid/cwd" 2>/dev/null)" = "$mnt/Film" ] && break; sleep 0.05; done
[ "$(readlink "/proc/$shell_pid/cwd" 2>/dev/null)" = "$mnt/Film" ] || fail "the shell never entered the mount"
status=0
"$qvctl" exports fuse stop >"$work/stop.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "the busy stop exited $status: $(cat "$work/stop.out")"
grep -q "Mount FUSE occupato" "$work/stop.out" || fail "busy stop: $(cat "$work/stop.out")"
kill -0 "$mpid" || fail "the busy stop ended the mount process"
cmp "$mnt/Film/big.bin" "$work/in/big.bin" || fail "the mount no longer reads after the busy stop"
kill -9 "$shell_pid"
wait "$shell_pid" 2>/dev/null || true
shell_pid=

# A mount whose process died answers "Transport endpoint is not connected": the next start replaces it.
kill -9 "$mpid"
# The connection ends once the killed process's last thread has gone, which a loaded machine takes its time
# over; a request caught in that end fails with "Software caused connection abort" instead.
dead=
for _ in $(seq 300); do
    if ! stat "$mnt" >/dev/null 2>"$work/stat.err" && grep -q "Transport endpoint is not connected" "$work/stat.err"; then
        dead=1
        break
    fi
    sleep 0.1
done
[ -n "$dead" ] || fail "the killed mount does not read as dead: $(cat "$work/stat.err")"
"$qvctl" exports fuse start >"$work/start3.out" 2>&1 || fail "start over a dead mount: $(cat "$work/start3.out")"
[ "$(mount_type "$mnt")" = fuse.quiverly ] || fail "no mount after replacing the dead one"
[ "$(grep -c " $mnt " /proc/self/mountinfo)" = 1 ] || fail "the dead mount was left under the new one"
ls "$mnt/Film" >/dev/null 2>"$work/ls.err" || fail "the replaced mount does not list: $(cat "$work/ls.err"); $(cat "$work/start3.out"); $(tail -n 30 "$work/data/plugin/server/fuse/fuse.log")"

# With the server gone the mount stays, and a file it never read fails.
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=
if cat "$mnt/Film/group.bin" >/dev/null 2>"$work/cat.err"; then fail "a read without the server succeeded"; fi
grep -q "Input/output error" "$work/cat.err" || fail "read without the server: $(cat "$work/cat.err")"
"$qvctl" exports fuse stop >"$work/stop2.out" 2>&1 || fail "stop: $(cat "$work/stop2.out")"
[ -z "$(mount_type "$mnt")" ] || fail "the mount remains after stop"
[ -z "$(mount_processes)" ] || fail "a --mount process remains: $(mount_processes)"
read -r state _ < <("$qvctl" exports fuse status)
[ "$state" = stopped ] || fail "status after stop: $state"
[ "$("$qvctl" exports fuse stop)" = "FUSE non era in esecuzione." ] || fail "a second stop"

# The server's stop takes the mount down before its listener closes.
mkdir -p "$work/data2"
port=$(free_port)
printf '{ "SERVER_BIND_PORT": %s, "FUSE_MOUNTPOINT": "%s" }\n' "$port" "$mnt2" >"$work/data2/config.json"
"$harness" --data-root "$work/data2" --fixture --bots 1 --register-bots --post "$work/in/big.bin" \
    --webdav Film=/Film >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
wait_for_webdav_url
export QUIVERLY_DATA_DIR="$work/data2"
"$qvctl" exports fuse start >"$work/start4.out" 2>&1 || fail "start: $(cat "$work/start4.out")"
[ "$(mount_type "$mnt2")" = fuse.quiverly ] || fail "no mount at $mnt2"
stop_harness
[ -z "$(mount_type "$mnt2")" ] || fail "the mount remains after the server stopped"
cleanup_line=$(grep -n "Cleanup mount FUSE: Mount FUSE fermato" "$work/harness.err" | cut -d: -f1 | head -n 1)
stopped_line=$(grep -n "Server stopped" "$work/harness.err" | cut -d: -f1 | head -n 1)
[ -n "$cleanup_line" ] || fail "the server's stop did not report the mount's cleanup"
[ -n "$stopped_line" ] && [ "$cleanup_line" -lt "$stopped_line" ] || fail "the mount went after the listener"
echo "ok"
