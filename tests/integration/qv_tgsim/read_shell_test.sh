#!/usr/bin/env bash
# qv-tgsim read as a person runs it from a shell: single upload.getFile requests on a posted 3 MiB file.
# Usage: read_shell_test.sh QV_TGSIM
set -euo pipefail

# shellcheck source=tgsim_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tgsim_shell_common.sh" "$1"
chat=$("$tgsim" channel add --owner "$owner" --title Film)
head -c 3145728 /dev/urandom >"$work/film.bin"
id=$("$tgsim" post file "$chat" "$work/film.bin" --as "$owner" --document)
[ "$id" = 2 ] || fail "post file printed '$id' (message 1 is the channel's \"created\" message)"

read_part() { "$tgsim" read "$chat" "$id" --as "$owner" "$@"; }

read_part --offset 0 --limit 524288 >"$work/first.bin" || fail "read at offset 0"
head -c 524288 "$work/film.bin" | cmp -s - "$work/first.bin" || fail "the first 512 KiB differ"

read_part --offset 1048576 --limit 1048576 --out "$work/second.bin" >"$work/second.txt" || fail "read --out"
[ "$(stat -c %s "$work/second.bin")" = 1048576 ] || fail "read --out wrote $(stat -c %s "$work/second.bin") bytes"
cmp -s -i 1048576:0 -n 1048576 "$work/film.bin" "$work/second.bin" || fail "the second MiB differs"
grep -qxF "1048576 bytes written to $work/second.bin" "$work/second.txt" || fail "read --out said: $(cat "$work/second.txt")"
[ "$("$tgsim" --json read "$chat" "$id" --as "$owner" --out "$work/third.bin")" = \
    "{\"bytes\":524288,\"out\":\"$work/third.bin\"}" ] || fail "read --json --out"

# A refusal: status 1, Telegram's raw name on standard error, nothing on standard output.
refused() {
    local expected=$1
    shift
    local status=0
    read_part "$@" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" = 1 ] || fail "read $* exited $status"
    grep -q "^qv-tgsim: $expected: " "$work/refused.err" || fail "read $* printed: $(cat "$work/refused.err")"
    [ ! -s "$work/refused.out" ] || fail "read $* wrote to standard output"
}
refused OFFSET_INVALID --offset 1000
refused LIMIT_INVALID --offset 524288 --limit 1048576

read_part --offset 3145728 --limit 524288 >"$work/past.bin" || fail "read at the end of the file"
[ ! -s "$work/past.bin" ] || fail "a read at the end of the file gave bytes"
echo "qv-tgsim read: ok"
