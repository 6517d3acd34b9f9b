#!/usr/bin/env bash
# A user's library from a shell: content references and their pruning, app source aliases, favourites, the
# recent switch, the audit log, and the download statistics with their titles, reset and compaction.
# Usage: botdb_library_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/fm_shell_lib.sh"
bdb="$QUIVERLY_DATA_DIR/plugin/bot/bot_manager.db"
b() { sqlite3 "$bdb" "$1"; }
bdj() { # name args...: qvctl --json botdb ARGS, output in out/NAME.{out,err}
    local name=$1
    shift
    timeout 60 "$qvctl" --json botdb "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
val() { python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print($2)" "$work/out/$1.out"; }

fm init init || fail "fm init"
bdj init init || fail "botdb init"
b "INSERT INTO users (telegram_id, first_name, last_name, username, request_date, status) VALUES (7, 'Ada', 'L', 'ada', 'x', 1)"

# One reference per file, whatever the channel's form; the delivery path reads it back without a lock.
bdj r1 refs remember '{"message_id": "56", "channel_id": "-1001234", "title": "Film", "content_type": "movie"}' ||
    fail "refs remember"
token=$(val r1 'd["ref_token"]')
[ "$token" = "$(printf 'file:1234:56' | sha256sum | cut -c1-16)" ] || fail "the token is the key's digest prefix"
bdj r2 refs remember '[{"message_id": "56", "channel_id": "1234", "title": "Film", "content_type": "movie"}, {"title": "no key"}]' || fail "refs remember list"
[ "$(val r2 'd[0]["ref_token"] + "|" + str("ref_token" in d[1])')" = "$token|False" ] || fail "a list keeps order"
bdj res refs resolve "$token" || fail "refs resolve"
[ "$(val res 'd["target_key"]')" = file:1234:56 ] || fail "refs resolve"
bdj del refs delivery "$token" || fail "refs delivery"
[ "$(val del 'd["channel_id"] + "|" + d["message_id"]')" = "1234|56" ] || fail "refs delivery"

# Aliases: one pair packed, two pairs stored once.
bdj a1 alias remember 1234:56 || fail "alias remember"
[ "$(val a1 'd["alias"]')" = 1001234000000056 ] || fail "the direct alias"
bdj a2 alias remember 1234:56,-1001234:57 || fail "alias remember two"
stored=$(val a2 'd["alias"]')
bdj a3 alias resolve "$stored" || fail "alias resolve"
[ "$(val a3 'd')" = "[['1234', '56'], ['1234', '57']]" ] || fail "the stored alias resolves to its pairs"
bdj a4 alias remember 1234:x || fail "alias remember bad"
[ "$(val a4 'd["alias"]')" = 0 ] || fail "a bad list is 0"

# Favourites, the switch, and pruning that spares what a user points to.
bdj f1 fav set 7 "$token" on || fail "fav set"
bdj fc fav counts 7 || fail "fav counts"
[ "$(val fc '(d["movies"], d["total"])')" = "(1, 1)" ] || fail "one film among the favourites"
bdj fl fav list 7 --category movies || fail "fav list"
fav=$(val fl 'd["items"][0]["id"]')
bdj fr fav remove 8 "$fav" || fail "fav remove other"
[ "$(val fr 'd["removed"]')" = False ] || fail "another user's favourite stays"
bdj rec recent 7 off || fail "recent"
[ "$(b "SELECT show_recent_on_start FROM users WHERE telegram_id = 7")" = 0 ] || fail "the switch is off"
bdj r3 refs remember '{"message_id": "99", "channel_id": "1"}' || fail "refs remember old"
b "UPDATE bot_content_refs SET last_seen_at = '2000-01-01T00:00:00'"
bdj pr refs prune --days 7 || fail "refs prune"
[ "$(val pr 'd["removed"]')" = 1 ] || fail "one old reference pruned"
[ "$(b "SELECT COUNT(*) FROM bot_content_refs WHERE ref_token = '$token'")" = 1 ] || fail "the favourite's stays"

# The audit log and the old interaction entry point.
bdj la log action - 7 ban || fail "log action"
[ "$(b "SELECT COALESCE(admin_id, 'null') || '|' || user_name || '|' || action FROM log_user")" = "null|Ada L|ban" ] ||
    fail "the action row"
bdj li log interaction 7 Download "Breaking Bad - S01E02 - Pilot.mkv" || fail "log interaction"
bdj lh log interaction 7 help_open x || fail "log interaction help"
[ "$(b "SELECT COUNT(*) FROM bot_download_file_stats")" = 1 ] || fail "only the download counts"

# Statistics: titles across seasons, the day's counter, summaries, reset and compaction.
bdj s1 stats download 7 k1 e1.mkv --path "Serie TV/Breaking Bad (2008)/Season 1" --count 2 || fail "stats download"
bdj s2 stats download 7 k2 e2.mkv --path "Serie TV/Breaking Bad (2008)/Season 2" || fail "stats download 2"
bdj ti stats titles --search breaking || fail "stats titles"
[ "$(val ti '(d[0]["media_name"], d[0]["downloads"])')" = "('Breaking Bad (2008)', 3)" ] || fail "one title for both seasons"
bdj sf stats file 7 404 -1001 --count 2 || fail "stats file"
bdj ct stats count 7 || fail "stats count"
[ "$(val ct '(d["count"], d["date"])')" = "(2, '$(date -u +%F)')" ] || fail "the day's counter"
bdj ss stats stream 7 --username ada2 || fail "stats stream"
bdj sm stats summary || fail "stats summary"
[ "$(val sm '(d["users"], d["stream"]["streams"])')" = "(1, 1)" ] || fail "the summaries"
bdj su stats users || fail "stats users"
[ "$(val su 'd[0]["user_name"]')" = "Ada L" ] || fail "the top users"
bdj sx stats stream-users || fail "stats stream-users"
bdj fi stats files --limit 1 || fail "stats files"
[ "$(val fi 'len(d)')" = 1 ] || fail "the limit holds"
bdj fo stats folders || fail "stats folders"
b "INSERT INTO log_interactive (user_id, user_nick, action, target, folder_path, timestamp) VALUES
   (9, 'n', 'download', 'x.pdf', '', 't'), (9, 'n', 'view', 'y', '', 't')"
bdj sc stats compact || fail "stats compact"
[ "$(val sc 'd["rows"]')" = 2 ] && [ "$(b "SELECT COUNT(*) FROM log_interactive")" = 0 ] || fail "compaction"
bdj sr stats reset || fail "stats reset"
[ "$(b "SELECT COUNT(*) FROM bot_download_file_stats")" = 0 ] && [ "$(b "SELECT COUNT(*) FROM download_stat")" = 1 ] ||
    fail "reset keeps the daily counter"
echo "botdb library: ok"
