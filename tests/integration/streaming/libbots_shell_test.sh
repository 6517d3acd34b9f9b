#!/usr/bin/env bash
# The library bots from a shell over a simulated Telegram: three bots added with qvctl bot add, a film and a
# three-part episode posted by the harness and scanned into two libraries; the registry's sync, the
# usernames from the simulator's Bot API, a responsible and an additional bot, a TV-app reference resolved
# per bot, a revoked TV-app permission holding against the bots' fallback, no token in the media database,
# and eight assignments raced with three of them killed.
# Usage: libbots_shell_test.sh QV_STREAM_HARNESS QVCTL QV_TGSIM
set -euo pipefail

harness=$1
qvctl=$2
tgsim=$3
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

data="$work/data"
mkdir -p "$data" "$work/in"
head -c 40000 /dev/urandom >"$work/in/Film (2020).mkv"
head -c 90000 /dev/urandom >"$work/in/Show (2020) - S01E01.mkv"
"$harness" --data-root "$data" --port 0 --fixture --bots 0 --post "$work/in/Film (2020).mkv=/Film" \
    --post-parts 3 "$work/in/Show (2020) - S01E01.mkv=/Serie/Show (2020)" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 2
film_folder=$(sed -n 's/^folder \([^ ]*\) \/Film$/\1/p' "$work/harness.out")
serie_folder=$(sed -n 's/^folder \([^ ]*\) \/Serie$/\1/p' "$work/harness.out")
[ -n "$film_folder" ] && [ -n "$serie_folder" ] || fail "the /Film and /Serie folder lines"
stop_harness

export QUIVERLY_DATA_DIR="$data" QUIVERLY_TELEGRAM_SIM_DIR="$data/telegram-sim" QUIVERLY_TELEGRAM_BACKEND=sim
mdb="$data/quiverly_media.db"
ctl() { timeout 120 "$qvctl" "$@"; }
ms() { sqlite3 -cmd '.timeout 10000' "$mdb" "$1"; }
field() { python3 -c "import json, sys; print(json.load(sys.stdin)$1)"; }

# The main bot first: it is the settings' BOT_TOKEN, never a library bot.
"$tgsim" bot add --owner +390000000099 --username main_bot | ctl bot add --primary >/dev/null 2>>"$work/bot_add.err" ||
    fail "bot add --primary"
tokens=()
for name in b1_bot b2_bot b3_bot; do
    tokens+=("$("$tgsim" bot add --owner +390000000099 --username "$name")")
done
keys=()
hints=()
for token in "${tokens[@]}"; do
    printf %s "$token" | ctl bot add >/dev/null 2>>"$work/bot_add.err" || fail "bot add"
    keys+=("$(printf %s "$token" | ctl --json bot identity | field '["bot_key"]')")
    hints+=("$(printf %s "$token" | ctl --json bot identity | field '["token_hint"]')")
done
A=${keys[0]} B=${keys[1]} C=${keys[2]}

films=$(ctl --json media library add --name Film --type movie --folder "$film_folder" | field '["id"]') || fail "library add Film"
series=$(ctl --json media library add --name Serie --type series --folder "$serie_folder" | field '["id"]') ||
    fail "library add Serie"
for lib in "$films" "$series"; do
    ctl --json media scan --library "$lib" >"$work/scan.out" 2>"$work/scan.err" || fail "scan: $(tail -n 3 "$work/scan.err")"
done

# The registry mirrors the three tokens.
ctl libbots sync >/dev/null || fail "libbots sync"
ctl --json libbots list >"$work/list.json" || fail "libbots list"
python3 - "$work/list.json" "${keys[@]}" "${hints[@]}" <<'PY' || fail "the three bots: $(cat "$work/list.json")"
import json, sys
rows = {r["bot_key"]: r for r in json.load(open(sys.argv[1]))}
keys, hints = sys.argv[2:5], sys.argv[5:8]
assert len(rows) == 3, rows
for key, hint in zip(keys, hints):
    r = rows[key]
    assert r["configured"] == 1 and r["last_status"] == "configured" and r["token_hint"] == hint, r
PY

# A responsible bot per library, then the usernames from the simulator's Bot API and their copy.
ctl libbots assign "$films" "$A" >/dev/null || fail "assign A"
ctl libbots assign "$series" "$B" >/dev/null || fail "assign B"
ctl libbots refresh-names --timeout 10 >"$work/refresh.out" 2>"$work/refresh.err" || fail "refresh-names: $(tail -n 3 "$work/refresh.err")"
[ "$(cat "$work/refresh.out")" = "updated 3" ] || fail "refresh-names: $(cat "$work/refresh.out") $(grep -v INFO "$work/refresh.err" | tail -n 5)"
[ "$(ms "SELECT GROUP_CONCAT(username, ' ') FROM (SELECT username FROM media_library_bots ORDER BY username)")" = \
    "@b1_bot @b2_bot @b3_bot" ] || fail "usernames: $(ms 'SELECT username FROM media_library_bots')"
ms "UPDATE media_items SET responsible_bot_username = ''"
ctl libbots public-refs >/dev/null || fail "public-refs"
[ "$(ms "SELECT GROUP_CONCAT(DISTINCT l.name || '=' || i.responsible_bot_username) FROM media_items i JOIN media_libraries l ON l.id = i.library_id ORDER BY 1")" != "" ] || fail "no item"
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE library_id = $films AND responsible_bot_username <> '@b1_bot'")" = 0 ] ||
    fail "the film's username"
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE library_id = $series AND responsible_bot_username <> '@b2_bot'")" = 0 ] ||
    fail "the episode's username"

# C joins the series library beside B.
ctl libbots assign "$series" "$C" --additional >/dev/null || fail "assign C --additional"
ctl --json libbots links "$series" >"$work/links.json" || fail "links"
python3 - "$work/links.json" "$B" "$C" <<'PY' || fail "links: $(cat "$work/links.json")"
import json, sys
links = json.load(open(sys.argv[1]))
by = {l["bot_key"]: l for l in links}
assert len(links) == 2 and links[0]["bot_key"] == sys.argv[2], links
assert by[sys.argv[2]]["is_primary"] == 1 and by[sys.argv[3]]["is_primary"] == 0 and by[sys.argv[3]]["enabled"] == 1
PY
[ "$(ms "SELECT responsible_bot_key FROM media_libraries WHERE id = $series")" = "$B" ] || fail "B is still responsible"

# A TV-app reference to a part of the episode, per bot.
episode=$(ms "SELECT id FROM media_items WHERE library_id = $series AND EXISTS (SELECT 1 FROM media_item_parts p WHERE p.item_id = media_items.id)")
[ -n "$episode" ] || fail "no multi-part episode"
read -r channel message < <(ms "SELECT channel_id, message_id FROM media_item_parts WHERE item_id = $episode ORDER BY part_index LIMIT 1 OFFSET 1" | tr '|' ' ')
bare=${channel#-100}
[ "$(ctl libbots resolve "/file qvsrc:$bare:$message" --bot "$B")" = "$episode" ] || fail "resolve for B"
[ -z "$(ctl libbots resolve "/file qvsrc:$bare:$message" --bot "$A")" ] || fail "resolve for A gives an item"
[ "$(ctl libbots resolve "/file qvsrc:$bare:$message")" = "$episode" ] || fail "resolve without a bot"
[ "$(ctl libbots sources "qvsrcs:$bare:$message,$channel:$message")" = "$bare:$message
$channel:$message" ] || fail "sources"
ctl --json libbots package "$episode" >"$work/package.json" || fail "package"
python3 - "$work/package.json" <<'PY' || fail "package: $(cat "$work/package.json")"
import json, sys
p = json.load(open(sys.argv[1]))
assert [x["part_index"] for x in p["parts"]] == [1, 2, 3], p["parts"]
assert p["item"]["effective_bot_username"] == "@b2_bot" and p["bot"]["username"] == "@b2_bot", p["item"]
PY

# anna, a TV-app user, revoked on the library's channel: refused even with the bots' fallback.
ctl tvadmin init >/dev/null || fail "tvadmin init"
anna=$(ctl tvadmin user upsert --telegram-id 5001 --username anna) || fail "user upsert"
ctl tvadmin permission set "$anna" "$channel" revoked >/dev/null || fail "permission revoked"
verdict=$(ctl libbots access 5001 "$series" "$channel" --bot-fallback)
[ "$(echo "$verdict" | field '["allowed"]')" = False ] || fail "a revoked user passed: $verdict"
ctl tvadmin permission set "$anna" "$channel" joined >/dev/null || fail "permission joined"
verdict=$(ctl libbots access 5001 "$series" "$channel" --bot-fallback)
[ "$(echo "$verdict" | field '["allowed"]')" = True ] || fail "a joined user refused: $verdict"

# A token removed from the settings: the next sync keeps the bot, not configured and missing.
python3 - "$data/config.json" "${tokens[2]}" <<'PY'
import json, sys
path, gone = sys.argv[1], sys.argv[2]
config = json.load(open(path))
config["BOT_TOKENS"] = [t for t in config["BOT_TOKENS"] if t != gone]
json.dump(config, open(path, "w"), indent=2, sort_keys=True)
PY
ctl libbots sync >/dev/null || fail "sync after the removal"
[ "$(ms "SELECT configured || ' ' || last_status FROM media_library_bots WHERE bot_key = '$C'")" = "0 missing" ] ||
    fail "the removed bot: $(ms "SELECT configured || last_status FROM media_library_bots WHERE bot_key = '$C'")"

# Eight assignments of two bots raced, three killed at once: one enabled primary link, the responsible
# key its bot, the file whole.
racers=()
for i in 1 2 3 4 5 6 7 8; do
    if [ $((i % 2)) = 0 ]; then bot=$A; else bot=$B; fi
    "$qvctl" libbots assign "$films" "$bot" >/dev/null 2>&1 &
    racers+=($!)
done
kill -9 "${racers[1]}" "${racers[4]}" "${racers[6]}" 2>/dev/null || true
for p in "${racers[@]}"; do wait "$p" 2>/dev/null || true; done
[ "$(ms "SELECT COUNT(*) FROM media_library_bot_links WHERE library_id = $films AND enabled = 1 AND is_primary = 1")" = 1 ] ||
    fail "primary links: $(ms "SELECT bot_key, enabled, is_primary FROM media_library_bot_links WHERE library_id = $films")"
[ "$(ms "SELECT COUNT(*) FROM media_library_bot_links WHERE library_id = $films AND enabled = 1")" = 1 ] ||
    fail "more than one enabled link"
[ "$(ms "SELECT l.responsible_bot_key = k.bot_key FROM media_libraries l JOIN media_library_bot_links k ON k.library_id = l.id AND k.enabled = 1 WHERE l.id = $films")" = 1 ] ||
    fail "the responsible key is not the primary link's bot"
[ "$(ms 'PRAGMA integrity_check')" = ok ] || fail "integrity_check"

# No byte sequence of a token anywhere in the media database's files.
for token in "${tokens[@]}"; do
    for f in "$mdb" "$mdb-wal"; do
        [ -f "$f" ] || continue
        [ "$(grep -c -a -F -- "$token" "$f" || true)" = 0 ] || fail "a token in $(basename "$f")"
    done
done
echo "PASS: three library bots, one responsible and one more, references per bot, a revoked user refused"
