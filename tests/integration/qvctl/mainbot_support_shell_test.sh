#!/usr/bin/env bash
# The support desk as the bot's people use it from a shell: anna's /help and her ticket (its text reaching
# the owner as written), carla's forged presses, the owner's overview and reply, anna's reply through a
# /start, a kill -9 and a new run, the owner's close; then which bots offer /help from a hand-written
# commands.json, before and after the bot's next start.
# Usage: mainbot_support_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
owner_id=$(id_of "$owner")
anna=$(id_of @anna)
carla=$(id_of @carla)

bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "public", "user_max_hits": 100}, open(sys.argv[1], "w"))
PY
db="$bot_dir/bot_manager.db"
sql() { python3 -c 'import sqlite3, sys; print("\n".join("|".join("" if v is None else str(v) for v in r) for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2])))' "$db" "$1"; }

run_pid=
start_run() {
    local n=$1
    rm -f "$work/in"
    mkfifo "$work/in"
    "$qvctl" mainbot run <"$work/in" >"$work/out/run$n.out" 2>"$work/out/run$n.err" &
    run_pid=$!
    pids+=("$run_pid")
    exec 3>"$work/in"
    wait_for "$work/out/run$n.out" '"state":"ready"' || fail "run $n reaches ready"
}
stop_run() {
    echo stop >&3
    wait "$run_pid" 2>/dev/null || true
    exec 3>&-
}
wait_for() {
    for _ in $(seq 200); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The chat of AS with the bot (oldest first) into FILE once a bot message holds TEXT.
bot_with() {
    local as=$1 text=$2 file=$3 me
    me=$(id_of "$as")
    for _ in $(seq 200); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 100 >"$file.raw"
        if python3 - "$file.raw" "$me" "$text" "$file" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
json.dump(msgs, open(sys.argv[4], "w"))
sys.exit(0 if any(sys.argv[3] in m["text"] for m in msgs if m["sender"] != int(sys.argv[2])) else 1)
PY
        sleep 0.1
    done
    fail "$as: no message with \"$text\""
}
# The id of the newest bot message to AS holding TEXT (the chat left in out/find.json).
id_with() {
    bot_with "$1" "$2" "$work/out/find.json"
    python3 -c 'import json, sys; print([m for m in json.load(open(sys.argv[1])) if sys.argv[2] in m["text"]][-1]["id"])' \
        "$work/out/find.json" "$2"
}
count_bot() {
    "$tgsim" --json messages @qv_main_bot --as "$1" --limit 100 |
        python3 -c 'import json, sys; print(sum(m["sender"] != int(sys.argv[1]) for m in json.load(sys.stdin)["messages"]))' "$(id_of "$1")"
}
count_with() {
    "$tgsim" --json messages @qv_main_bot --as "$1" --limit 100 |
        python3 -c 'import json, sys; print(sum(sys.argv[1] in m["text"] for m in json.load(sys.stdin)["messages"]))' "$2"
}
press() { "$tgsim" --json press @qv_main_bot "$2" --as "$1" "${@:3}" | python3 -c 'import json, sys; print(json.load(sys.stdin)["query_id"])'; }
answer_of() {
    for _ in $(seq 100); do
        "$tgsim" --json answer "$1" >"$work/out/answer.json" 2>/dev/null && \
            python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["answered"] else 1)' "$work/out/answer.json" && \
            { cat "$work/out/answer.json"; return 0; }
        sleep 0.1
    done
    fail "query $1 was not answered"
}
text_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["help"][sys.argv[2]])' \
    "$QUIVERLY_RES_DIR/plugin/bot/languages.json" "$1"; }
unread() { sql "SELECT unread_admin_count FROM help_tickets WHERE id = $ticket"; }

start_run 1
for who in "$owner" @carla; do
    "$tgsim" post text @qv_main_bot /start --as "$who" >/dev/null
    bot_with "$who" "Benvenuto" "$work/out/start.json"
done
# The owner an admin, anna and carla normal users, with qvctl botdb.
for who in "$owner_id:Owner::4" "$anna:Anna:anna:1" "$carla:Carla:carla:1"; do
    IFS=: read -r id first username role <<<"$who"
    "$qvctl" botdb users request "$id" --bot setup --first "$first" ${username:+--username "$username"} >/dev/null
    "$qvctl" botdb users role "$id" "$role" >/dev/null
done

# anna's /help: the user menu with its three buttons.
"$tgsim" post text @qv_main_bot /help --as @anna >/dev/null
menu=$(id_with @anna "$(text_of user_header)")
python3 - "$work/out/find.json" "$(text_of user_header)" <<'PY' || fail "anna's menu"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if sys.argv[2] in m["text"]][-1]
flat = [(b["text"], b["data"]) for row in m["buttons"]["inline"] for b in row]
assert flat == [("🆘 Apri un ticket", "help:start"), ("🎫 I miei ticket", "help:user:list"),
                ("❌ Chiudi", "help:close")], flat
PY

# Her ticket: her text leaves the chat, she gets the number, the owner gets the text as written.
answer_of "$(press @anna "$menu" --button 1,1)" >/dev/null
bot_with @anna "$(text_of open_ticket_prompt)" "$work/out/anna.json"
ticket_text='Non parte [clicca](https://evil.example) **subito**'
"$tgsim" post text @qv_main_bot "$ticket_text" --as @anna >/dev/null
bot_with @anna "aperto" "$work/out/anna.json"
ticket=$(sql "SELECT MAX(id) FROM help_tickets")
[ -n "$ticket" ] || fail "a ticket"
python3 - "$work/out/anna.json" "$ticket_text" "$ticket" <<'PY' || fail "anna's ticket in her chat"
import json, sys
msgs = json.load(open(sys.argv[1]))
assert not any(m["text"] == sys.argv[2] for m in msgs), "her message is still there"
assert any("Ticket #%s aperto" % sys.argv[3] in m["text"] for m in msgs), [m["text"] for m in msgs]
PY
bot_with "$owner" "🆕 Ticket #$ticket" "$work/out/owner.json"
python3 - "$work/out/owner.json" "$ticket_text" "$ticket" <<'PY' || fail "the owner's notice holds the text as written"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if "🆕 Ticket #" + sys.argv[3] in m["text"]][-1]
assert sys.argv[2] in m["text"], m["text"]
assert not any(e["type"] in ("text_url", "bold") for e in m.get("entities", [])), m.get("entities")
PY
[ "$(sql "SELECT COUNT(*) FROM admin_notifications WHERE kind = 'ticket' AND read_at IS NULL AND ref_id = '$ticket'")" = 1 ] \
    || fail "one unread ticket notice"
[ "$(unread)" = 1 ] || fail "one unread message"

# carla's forged presses are answered and show her nothing; her close leaves the ticket open.
carla_menu=$(id_with @carla "🧭")
before=$(count_bot @carla)
for data in "help:adm:view:$ticket" "help:user:view:$ticket" "help:user:close:$ticket"; do
    answer_of "$(press @carla "$carla_menu" --data "$data")" >/dev/null
done
sleep 1
[ "$(count_bot @carla)" = "$before" ] || fail "carla is shown nothing"
[ "$(sql "SELECT status FROM help_tickets WHERE id = $ticket")" = open ] || fail "carla's close leaves it open"

# The owner's overview lists anna with the green mark; his reply is stored as "admin" and reaches her.
"$tgsim" post text @qv_main_bot /help --as "$owner" >/dev/null
bot_with "$owner" "$(text_of admin_header)" "$work/out/overview.json"
python3 - "$work/out/overview.json" "$(text_of admin_header)" "$anna" <<'PY' || fail "the overview lists anna"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if sys.argv[2] in m["text"]][-1]
flat = [(b["text"], b["data"]) for row in m["buttons"]["inline"] for b in row]
assert ("anna 🟢", "help:adm:user:" + sys.argv[3]) in flat, flat
PY
notice=$(id_with "$owner" "🆕 Ticket #$ticket")
answer_of "$(press "$owner" "$notice" --button 1,1)" >/dev/null
bot_with "$owner" "Scrivi la risposta al ticket #$ticket" "$work/out/owner.json"
"$tgsim" post text @qv_main_bot "Prova ora" --as "$owner" >/dev/null
reply=$(id_with @anna "Il supporto ha risposto al ticket #$ticket")
[ "$(sql "SELECT sender || '|' || text FROM help_messages WHERE ticket_id = $ticket")" = "admin|Prova ora" ] \
    || fail "the owner's reply stored as admin"
[ "$(unread)" = 0 ] || fail "read after the owner's reply"

# anna answers by the reply button, sending /start first: the prompt holds.
answer_of "$(press @anna "$reply" --button 1,1)" >/dev/null
bot_with @anna "Scrivi la tua risposta al ticket #$ticket" "$work/out/anna.json"
starts=$(count_with @anna "Benvenuto")
"$tgsim" post text @qv_main_bot /start --as @anna >/dev/null
for _ in $(seq 100); do [ "$(count_with @anna "Benvenuto")" -gt "$starts" ] && break; sleep 0.1; done
"$tgsim" post text @qv_main_bot "Ancora niente" --as @anna >/dev/null
bot_with @anna "$(text_of ticket_sent_support)" "$work/out/anna.json"
[ "$(unread)" = 1 ] || fail "anna's reply is unread"

# A kill -9 and a new run: the ticket holds exactly its two messages; the owner closes it and anna is told.
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
[ "$(sql "SELECT group_concat(sender || ':' || text, ' / ') FROM (SELECT * FROM help_messages WHERE ticket_id = $ticket ORDER BY id)")" \
    = "admin:Prova ora / anna:Ancora niente" ] || fail "the ticket's two messages after the kill"
notice=$(id_with "$owner" "💬 Risposta al ticket #$ticket")
answer_of "$(press "$owner" "$notice" --button 1,2)" >/dev/null
bot_with @anna "Il ticket #$ticket è stato chiuso dal supporto" "$work/out/anna.json"
[ "$(sql "SELECT status FROM help_tickets WHERE id = $ticket")" = closed ] || fail "closed"
stop_run

# A hand-written commands.json whose /help targets only library bots: the main bot offers no support.
python3 - "$bot_dir/commands.json" <<'PY'
import json, sys
json.dump({"commands": [{"trigger": "/help", "response": "", "targets": {"all": False, "bot_types": ["library"],
           "bot_keys": []}}]}, open(sys.argv[1], "w"), indent=4)
PY
"$qvctl" --json mainbot help-scope >"$work/out/scope1.json"
python3 - "$work/out/scope1.json" <<'PY' || fail "help-scope: the main bot without support"
import json, sys
rows = json.load(open(sys.argv[1]))
main = [r for r in rows if r["bot_type"] == "media"]
assert len(main) == 1 and main[0]["help"] is False and main[0]["label"].endswith(" - File Manager"), rows
PY
"$qvctl" mainbot help-scope --no-sync >"$work/out/scope1.txt"
grep -q "File Manager.*/help: no" "$work/out/scope1.txt" || fail "help-scope's line for the main bot"
# The bot's next start loads the table with its built-in /help, and support is back.
start_run 3
"$tgsim" post text @qv_main_bot /help --as @anna >/dev/null
bot_with @anna "$(text_of user_header)" "$work/out/anna.json"
stop_run
"$qvctl" --json mainbot help-scope >"$work/out/scope2.json"
python3 - "$work/out/scope2.json" <<'PY' || fail "help-scope: support back after the start"
import json, sys
rows = json.load(open(sys.argv[1]))
assert [r["help"] for r in rows if r["bot_type"] == "media"] == [True], rows
PY
echo "mainbot support: ok"
