#!/usr/bin/env bash
# qv-tgsim's CHAT forms as a person uses them from a shell: me:REF is REF's Saved Messages, a bot's
# @username the private chat with it.
# Usage: chats_shell_test.sh QV_TGSIM
set -euo pipefail

# shellcheck source=tgsim_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/tgsim_shell_common.sh" "$1"
other=+390000000002
"$tgsim" user add --phone "$other" --first Other >/dev/null
"$tgsim" bot add --owner "$owner" --username menu_bot >/dev/null

"$tgsim" post text "me:$owner" "note to self" --as "$owner" >/dev/null || fail "post to Saved Messages"
"$tgsim" post text @menu_bot "/start" --as "$owner" >/dev/null || fail "post to the bot by its username"

# Each chat holds only its own message; the texts as "ID  DATE  SENDER  TEXT" lines.
texts() { "$tgsim" messages "$1" --as "$2" | sed 's/^.*  //'; }
[ "$(texts "me:$owner" "$owner")" = "note to self" ] || fail "Saved Messages hold: $(texts "me:$owner" "$owner")"
[ "$(texts @menu_bot "$owner")" = "/start" ] || fail "the bot chat holds: $(texts @menu_bot "$owner")"

# Someone else's Saved Messages are a bad argument (status 2, said on standard error), to read or to write.
refused() {
    local status=0
    "$tgsim" "$@" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 2 ] || fail "$* exited $status: $(cat "$work/err")"
    grep -qF "is the Saved Messages of" "$work/err" || fail "$* said: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$* wrote to standard output"
}
refused messages "me:$owner" --as "$other"
refused post text "me:$other" "hello" --as "$owner"
refused post text "me:@menu_bot" "/start" --as "$owner"
[ "$(texts "me:$owner" "$owner")" = "note to self" ] || fail "a refusal changed the Saved Messages"
echo "qv-tgsim chats: ok"
