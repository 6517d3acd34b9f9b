#!/usr/bin/env bash
# qv-tgsim press as a person runs it from a shell: what it says when there is nothing to press.
# Usage: press_shell_test.sh QV_TGSIM
set -euo pipefail

# shellcheck source=tgsim_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tgsim_shell_common.sh" "$1"
"$tgsim" bot add --owner "$owner" --username menu_bot >/dev/null
chat=$("$tgsim" channel add --owner "$owner" --title Film)
"$tgsim" admin set "$chat" @menu_bot --rights post >/dev/null
id=$("$tgsim" post text "$chat" "no buttons here" --as @menu_bot)

# status, then the start of the line on standard error; nothing on standard output.
expect() {
    local status=$1 said=$2
    shift 2
    local got=0
    "$tgsim" press "$chat" "$@" >"$work/out" 2>"$work/err" || got=$?
    [ "$got" = "$status" ] || fail "press $* exited $got: $(cat "$work/err")"
    grep -qF "qv-tgsim: $said" "$work/err" || fail "press $* said: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "press $* wrote to standard output"
}
expect 2 "message $id has no inline keyboard" "$id" --as "$owner" --button 1,1
expect 2 "give --data TEXT or --button ROW,COL" "$id" --as "$owner"
expect 2 "--button is ROW,COL counted from 1,1" "$id" --as "$owner" --button 0,1
expect 1 "MESSAGE_ID_INVALID" 99 --as "$owner" --data x
echo "qv-tgsim press: ok"
