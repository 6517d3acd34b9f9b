#!/usr/bin/env bash
# The rclone mount of the harness's WebDAV share through qvctl: setup with the share's password on standard
# input (a wrong one exits 1 and writes nothing), start puts a fuse.rclone mount at WEBDAV_RCLONE_MOUNTPOINT,
# cat through it equals the source, mkdir is refused as a read-only file system, the config and mount files
# are 0600 and no secret is on rclone's command line; stop leaves no mount and no rclone of that mount
# point, and status says so; a mount left running goes with the server's stop. Without /dev/fuse or rclone
# the test fails: CI installs both.
# Usage: rclone_mount_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

command -v rclone >/dev/null || fail "rclone is not installed"
[ -c /dev/fuse ] || fail "/dev/fuse is missing"

password='mount-pass-9'
data="$work/data"
mnt="$work/mnt"
fmnt="$work/fmnt"
mkdir -p "$data" "$work/in"
head -c 3145728 /dev/urandom >"$work/in/film.mkv"

# The file system type mounted at $1 (default $mnt), or nothing.
mount_type() { awk -v m="${1:-$mnt}" '$5 == m { for (i = 7; i <= NF; i++) if ($i == "-") { print $(i + 1); exit } }' /proc/self/mountinfo; }
# Never leave a mount or its rclone behind, whatever ends the test: unmount by path, end by pid.
teardown() {
    if [ -n "$(mount_type)" ]; then fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
    local fuse_left
    fuse_left=$(tr -d '\n' 2>/dev/null <"$data/plugin/server/fuse/fuse.pid" || true)
    [ -n "$fuse_left" ] && kill -9 "$fuse_left" 2>/dev/null || true
    if [ -n "$(mount_type "$fmnt")" ]; then fusermount3 -uz "$fmnt" 2>/dev/null || umount -l "$fmnt" 2>/dev/null || true; fi
    if [ -f "$state" ]; then
        local left
        left=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$state" 2>/dev/null || true)
        [ -n "$left" ] && kill -9 "$left" 2>/dev/null || true
    fi
    cleanup
}
state="$data/plugin/server/rclone/mount.json"
trap teardown EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
rc_port=$(free_port)
cat >"$data/config.json" <<JSON
{
  "SERVER_BIND_PORT": $port,
  "WEBDAV_RCLONE_MOUNTPOINT": "$mnt",
  "FUSE_MOUNTPOINT": "$fmnt",
  "WEBDAV_RCLONE_RC_ADDR": "127.0.0.1:$rc_port",
  "WEBDAV_RCLONE_REMOTE_NAME": "qv-test-$port"
}
JSON

"$harness" --data-root "$data" --fixture --bots 2 --register-bots --post "$work/in/film.mkv" \
    --webdav Film=/Film >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
wait_for_webdav_url
[ "$url" = "http://127.0.0.1:$port/webdav/" ] || fail "the share is not on the fixed port: $url"

export QUIVERLY_DATA_DIR="$data"
printf '%s\n' "$password" | "$qvctl" webdav password >/dev/null || fail "qvctl webdav password"
conf="$data/plugin/server/rclone/rclone.conf"

# A wrong password exits 1 and writes nothing.
status=0
printf 'wrong\n' | "$qvctl" exports rclone setup >"$work/setup.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "setup with a wrong password exited $status: $(cat "$work/setup.out")"
[ ! -e "$conf" ] || fail "setup with a wrong password wrote rclone.conf"

printf '%s\n' "$password" | "$qvctl" exports rclone setup >"$work/setup.out" 2>&1 ||
    fail "setup: $(cat "$work/setup.out")"
grep -q "^url = http://127.0.0.1:$port/webdav/$" "$conf" || fail "rclone.conf url: $(grep url "$conf")"
if grep -q "$password" "$conf"; then fail "rclone.conf holds the password in clear"; fi

"$qvctl" exports rclone start >"$work/start.out" 2>&1 || fail "start: $(cat "$work/start.out")"
[ "$(mount_type)" = fuse.rclone ] || fail "no fuse.rclone mount at $mnt: $(mount_type)"
[ "$("$qvctl" exports rclone status)" = "mounted $mnt" ] || fail "status while mounted"
"$qvctl" exports rclone start >"$work/start2.out" 2>&1 || fail "a second start: $(cat "$work/start2.out")"

cmp -s "$mnt/Film/film.mkv" "$work/in/film.mkv" || fail "cat through the mount differs"
mkdir "$mnt/Film/new" 2>"$work/mkdir.err" && fail "mkdir through the mount succeeded"
grep -q "Read-only file system" "$work/mkdir.err" || fail "mkdir: $(cat "$work/mkdir.err")"

for f in "$conf" "$state"; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "$(basename "$f") is not 0600"
done
rclone_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$state")
rc_pass=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["rc_pass"])' "$state")
[ -n "$rc_pass" ] || fail "mount.json has no rc password"
cmdline=$(tr '\0' ' ' <"/proc/$rclone_pid/cmdline")
case "$cmdline" in *rclone*mount*"$mnt"*) ;; *) fail "pid $rclone_pid is not the mount: $cmdline" ;; esac
case "$cmdline" in *"$password"* | *"$rc_pass"*) fail "a secret is on rclone's command line" ;; esac
tr '\0' '\n' <"/proc/$rclone_pid/environ" | grep -q -F "$rc_pass" && fail "the rc password is in rclone's environment"
[ "$(stat -c %a "$(dirname "$state")/rc.htpasswd")" = 600 ] || fail "rc.htpasswd is not 0600"
rc_addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["rc_addr"])' "$state")
[ "$(curl -s -o /dev/null -w '%{http_code}' -u "quiverly:$rc_pass" -X POST "http://$rc_addr/core/version")" = 200 ] ||
    fail "rclone's rc server refuses the recorded login"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u "quiverly:wrong" -X POST "http://$rc_addr/core/version")" = 401 ] ||
    fail "rclone's rc server takes a wrong password"

"$qvctl" exports rclone stop >"$work/stop.out" 2>&1 || fail "stop: $(cat "$work/stop.out")"
[ -z "$(mount_type)" ] || fail "the mount remains after stop"
for p in /proc/[0-9]*; do
    args=$( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null || true)
    case "$args" in *rclone*" mount "*" $mnt "*) fail "an rclone of the mount point remains: $args" ;; esac
done
[ "$("$qvctl" exports rclone status)" = "not mounted" ] || fail "status after stop"
[ "$("$qvctl" exports rclone stop)" = "rclone non era in esecuzione." ] || fail "a second stop"

# One mount at a time, and each start names the mount it ended.
"$qvctl" exports rclone start >"$work/start-r.out" 2>&1 || fail "start: $(cat "$work/start-r.out")"
"$qvctl" exports fuse start >"$work/fuse.out" 2>&1 || fail "FUSE start: $(cat "$work/fuse.out")"
grep -q -F "(Mount rclone fermato su $mnt)" "$work/fuse.out" || fail "the FUSE start does not name rclone: $(cat "$work/fuse.out")"
[ -z "$(mount_type)" ] || fail "rclone is still mounted beside FUSE"
[ "$(mount_type "$fmnt")" = fuse.quiverly ] || fail "no FUSE mount at $fmnt"
"$qvctl" exports rclone start >"$work/start-r2.out" 2>&1 || fail "start: $(cat "$work/start-r2.out")"
grep -q -F "(Mount FUSE fermato su $fmnt)" "$work/start-r2.out" || fail "the rclone start does not name FUSE: $(cat "$work/start-r2.out")"
[ -z "$(mount_type "$fmnt")" ] || fail "FUSE is still mounted beside rclone"
"$qvctl" exports rclone stop >"$work/stop-r.out" 2>&1 || fail "stop: $(cat "$work/stop-r.out")"
"$qvctl" exports rclone start >"$work/start-r3.out" 2>&1 || fail "start: $(cat "$work/start-r3.out")"
grep -q -F "Mount rclone attivo su $mnt (" "$work/start-r3.out" && fail "a start that ended nothing names a mount: $(cat "$work/start-r3.out")"
"$qvctl" exports rclone stop >/dev/null 2>&1 || fail "stop"

# The server's stop takes a running mount down before its listener closes.
"$qvctl" exports rclone start >"$work/start3.out" 2>&1 || fail "start again: $(cat "$work/start3.out")"
[ "$(mount_type)" = fuse.rclone ] || fail "no mount after the second start"
rclone_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$state")
stop_harness
[ -z "$(mount_type)" ] || fail "the mount remains after the server stopped"
# Gone, or a zombie its new parent has not collected yet (qvctl, its parent, has exited).
state_of=$(awk '{ print $3 }' "/proc/$rclone_pid/stat" 2>/dev/null || true)
[ -z "$state_of" ] || [ "$state_of" = Z ] || fail "rclone $rclone_pid runs on after the server stopped ($state_of)"
grep -q "Cleanup mount WebDAV: Mount rclone fermato" "$work/harness.err" || fail "the server's stop did not report the mount's cleanup"
echo "ok"
