#!/usr/bin/env bash
# Talking to the end-user bot from a shell, as its users do: /start with the quick keyboard and the menu,
# a configured command and its button, forged button data, the required channel, and a killed run.
# Usage: mainbot_conversation_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
# The program's own resources (the bot's texts), as an install ships them.
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
"$tgsim" channel add --owner "$owner" --title "Canale QV" --username qv_canale >/dev/null
"$tgsim" admin set @qv_canale @qv_main_bot --rights invite >/dev/null
"$tgsim" member add @qv_canale @anna >/dev/null

bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
write_config() {
    python3 - "$bot_dir/config.json" "$token" "$1" <<'PY'
import json, sys
config = {"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
          "bot_name": "", "mode": "public"}
if sys.argv[3] == "gate":
    config.update({"required_membership_enabled": True, "required_membership_channels": "@qv_canale"})
json.dump(config, open(sys.argv[1], "w"))
PY
}
write_config open
cat >"$bot_dir/commands.json" <<'JSON'
{"commands": [{"trigger": "promo", "response": "Le nostre offerte", "buttons": [
    {"label": "Orari", "type": "text", "argument": "Lun-Ven 9-18"},
    {"label": "Sito", "type": "link", "argument": ""}]}]}
JSON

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
# The chat as JSON (oldest first) into FILE, once the bot has written at least N messages.
chat_of() {
    local as=$1 n=$2 file=$3
    local me
    me=$("$tgsim" --json user show "$as" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    for _ in $(seq 200); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 50 >"$file.raw"
        if python3 - "$file.raw" "$me" "$n" "$file" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2])]
json.dump({"all": msgs, "bot": bot}, open(sys.argv[4], "w"))
sys.exit(0 if len(bot) >= int(sys.argv[3]) else 1)
PY
        sleep 0.1
    done
    fail "$as: fewer than $n messages from the bot"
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

start_run 1

# anna's /start: the bold welcome with the quick keyboard, then the menu.
"$tgsim" post text @qv_main_bot /start --as @anna >/dev/null
chat_of @anna 2 "$work/out/anna1.json"
python3 - "$work/out/anna1.json" <<'PY' || fail "anna's /start"
import json, sys
bot = json.load(open(sys.argv[1]))["bot"]
welcome, menu = bot[0], bot[1]
assert welcome["text"].startswith("✨ Benvenuto su qv_main_bot!"), welcome
assert welcome["buttons"]["keyboard"] == [["🔎 Cerca", "🏠 Home"], ["👤 Profilo", "🆘 Supporto"], ["⭐ Preferiti", "📋 Lista"]], welcome
assert welcome["buttons"]["placeholder"] == "Scegli una sezione", welcome
rows = menu["buttons"]["inline"]
flat = [(b["text"], b.get("data")) for row in rows for b in row]
assert ("🔐 Registrati", "cmd:/login") in flat, flat
assert flat[-1] == ("❌ Chiudi", "close"), flat
PY
# "🏠 Home" gives the pair again, and the label message is gone.
"$tgsim" post text @qv_main_bot "🏠 Home" --as @anna >/dev/null
chat_of @anna 4 "$work/out/anna2.json"
sleep 0.5
"$tgsim" --json messages @qv_main_bot --as @anna --limit 50 >"$work/out/anna2b.json"
python3 - "$work/out/anna2b.json" <<'PY' || fail "the label message is deleted"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
assert not any(m["text"] == "🏠 Home" for m in msgs), msgs
PY

# The command table was rewritten once, system entries first, owner-only; the button is a token.
python3 - "$bot_dir/commands.json" <<'PY' || fail "commands.json rewritten"
import json, os, stat, sys
doc = json.load(open(sys.argv[1]))
assert doc["commands"][0]["trigger"] == "/start" and doc["commands"][13]["trigger"] == "/promo", doc
assert stat.S_IMODE(os.stat(sys.argv[1]).st_mode) == 0o600
PY
"$tgsim" post text @qv_main_bot /promo --as @anna >/dev/null
chat_of @anna 5 "$work/out/anna3.json"
promo_id=$(python3 - "$work/out/anna3.json" <<'PY'
import json, re, sys
promo = json.load(open(sys.argv[1]))["bot"][-1]
assert promo["text"].startswith("Le nostre offerte"), promo
rows = promo["buttons"]["inline"]
assert re.fullmatch(r"cfg:t:[0-9a-f]{24}", rows[0][0]["data"]) and rows[0][0]["text"] == "Orari", rows
assert all("url" not in b or b["url"] for row in rows for b in row), rows
print(promo["id"])
PY
) || fail "the promo command and its token"
q=$(press @anna "$promo_id" --button 1,1)
answer_of "$q" >/dev/null
chat_of @anna 6 "$work/out/anna4.json"
python3 - "$work/out/anna4.json" <<'PY' || fail "Orari answers"
import json, sys
last = json.load(open(sys.argv[1]))["bot"][-1]
assert last["text"].startswith("Lun-Ven 9-18"), last
assert [[(b["text"], b["data"]) for b in row] for row in last["buttons"]["inline"]] == [[("🏠 Menu", "cmd:/start"), ("✖️ Chiudi", "close")]], last
PY

# Forged data gets the alert and nothing else.
for data in "cust:media:plugin/bot/config.json" "cust:text:Regalo per tutti" "pay:premium_1m"; do
    q=$(press @anna "$promo_id" --data "$data")
    answer_of "$q" >"$work/out/forged.json"
    python3 - "$work/out/forged.json" <<'PY' || fail "forged $data"
import json, sys
a = json.load(open(sys.argv[1]))
assert a["alert"] and a["text"] == "⚠️ Dati non validi o scaduti.", a
PY
done
chat_of @anna 6 "$work/out/anna5.json"
python3 -c 'import json, sys; b = json.load(open(sys.argv[1]))["bot"]; assert len(b) == 6, len(b)' "$work/out/anna5.json" \
    || fail "the forged presses sent nothing"

# After a kill -9 and a new run, "Orari" still answers once, and no /start twice.
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
q=$(press @anna "$promo_id" --button 1,1)
answer_of "$q" >/dev/null
chat_of @anna 7 "$work/out/anna6.json"
sleep 1
chat_of @anna 7 "$work/out/anna7.json"
python3 - "$work/out/anna7.json" <<'PY' || fail "after the restart"
import json, sys
bot = json.load(open(sys.argv[1]))["bot"]
assert len(bot) == 7, [m["text"][:20] for m in bot]
assert bot[-1]["text"].startswith("Lun-Ven 9-18"), bot[-1]
PY

# The text edited in the file: the old button is stale.
python3 - "$bot_dir/commands.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["commands"][13]["buttons"][0]["argument"] = "Lun-Sab 9-18"
json.dump(doc, open(sys.argv[1] + ".tmp", "w"))
import os
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
q=$(press @anna "$promo_id" --button 1,1)
answer_of "$q" >"$work/out/stale.json"
python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); assert a["alert"] and a["text"] == "Pulsante non più valido: riapri il menu.", a' \
    "$work/out/stale.json" || fail "the stale button"
stop_run

# A required channel: carla, outside it, gets the prompt for /promo and the menu for /start.
write_config gate
start_run 3
"$tgsim" post text @qv_main_bot /promo --as @carla >/dev/null
chat_of @carla 1 "$work/out/carla1.json"
prompt_id=$(python3 - "$work/out/carla1.json" <<'PY'
import json, sys
prompt = json.load(open(sys.argv[1]))["bot"][-1]
assert prompt["text"].startswith("🔒 Accesso riservato"), prompt
assert prompt["buttons"]["inline"][-1][0]["data"] == "membership:check", prompt
print(prompt["id"])
PY
) || fail "carla's prompt"
"$tgsim" post text @qv_main_bot /start --as @carla >/dev/null
chat_of @carla 3 "$work/out/carla2.json"
python3 -c 'import json, sys; b = json.load(open(sys.argv[1]))["bot"]; assert b[-1]["text"].startswith("🧭"), b[-1]' \
    "$work/out/carla2.json" || fail "carla's menu"
# Once she has joined, the check deletes the prompt and shows the menu.
"$tgsim" member add @qv_canale @carla >/dev/null
q=$(press @carla "$prompt_id" --button 2,1)
answer_of "$q" >/dev/null
chat_of @carla 4 "$work/out/carla3.json"
python3 - "$work/out/carla3.json" <<'PY' || fail "the check lets carla in"
import json, sys
bot = json.load(open(sys.argv[1]))["bot"]
assert bot[-1]["text"].startswith("🧭"), bot[-1]
assert not any(m["text"].startswith("🔒") for m in bot), [m["text"][:10] for m in bot]
PY
# Once she is banned, the check prompts her again.
"$tgsim" member ban @qv_canale @carla >/dev/null
menu_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/carla3.json")
q=$(press @carla "$menu_id" --data membership:check)
answer_of "$q" >/dev/null
chat_of @carla 5 "$work/out/carla4.json"
python3 -c 'import json, sys; b = json.load(open(sys.argv[1]))["bot"]; assert b[-1]["text"].startswith("🔒 Accesso riservato"), b[-1]' \
    "$work/out/carla4.json" || fail "a banned member is prompted again"
stop_run
echo "mainbot conversation: ok"
