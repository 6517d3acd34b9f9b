#!/usr/bin/env bash
# Walking the bot's catalogue from a shell: /file over an index made with `qvctl fm`, a bot tree of Film,
# Serie and Big, and a series library scanned over Serie; folders page by page in one message, seasons,
# an episode's card, the search, stale and forged buttons, the gates, and an old button after a kill -9.
# Usage: mainbot_library_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
bd() {
    local name=$1
    shift
    timeout 60 "$qvctl" botdb "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
mkdir_in() { # name parent folder-name: the new folder's id
    fm "$1" mkdir --parent "$2" "$3" || fail "mkdir $3"
    cat "$work/out/$1.out"
}

# The drive: Film/Matrix (1999), Serie/Dark (2017)/Stagione 1 with three episodes, Big with 40 folders and
# 5 files, and Privata outside the tree.
fm init init || fail "fm init"
root=0000000000
film=$(mkdir_in film "$root" Film)
matrix=$(mkdir_in matrix "$film" "Matrix (1999)")
file_row 21 "$matrix" Matrix.1999.mkv
serie=$(mkdir_in serie "$root" Serie)
dark=$(mkdir_in dark "$serie" "Dark (2017)")
s1=$(mkdir_in s1 "$dark" "Stagione 1")
for n in 1 2 3; do file_row "1$n" "$s1" "Dark.S01E0$n.mkv" 100; done
big=$(mkdir_in big "$root" Big)
for n in $(seq -w 1 40); do mkdir_in "big$n" "$big" "Cartella $n" >/dev/null; done
for n in 1 2 3 4 5; do file_row "10$n" "$big" "file$n.mkv"; done
privata=$(mkdir_in privata "$root" Privata)
bd add1 tree add "$film" --name Film --type Film || fail "tree add Film"
bd add2 tree add "$serie" --name Serie --type Serie || fail "tree add Serie"
bd add3 tree add "$big" --name Big || fail "tree add Big"
media add library add --name Serie --type series --folder "$serie" || fail "library add"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
media scan scan --library "$lib" || fail "media scan"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
mkdir -p "$bot_dir"
write_config() {
    python3 - "$bot_dir/config.json" "$token" "$1" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": sys.argv[3],
           # The walkthrough presses faster than a person; the flood gate has its own tests.
           "anti_spam": {"user_max_hits": 1000}}, open(sys.argv[1], "w"))
PY
}
write_config public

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
# The chat of AS as JSON into FILE once PYTHON (over `bot`, the bot's messages oldest first) holds.
chat_until() {
    local as=$1 file=$2 cond=$3
    local me
    me=$("$tgsim" --json user show "$as" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    for _ in $(seq 600); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 50 >"$file.raw"
        if python3 - "$file.raw" "$me" "$file" "$cond" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2])]
json.dump({"all": msgs, "bot": bot}, open(sys.argv[3], "w"))
sys.exit(0 if eval(sys.argv[4]) else 1)
PY
        sleep 0.1
    done
    fail "$as: the chat never satisfied $cond"
}
press_data() { "$tgsim" --json press @qv_main_bot "$2" --as "$1" --data "$3" | python3 -c 'import json, sys; print(json.load(sys.stdin)["query_id"])'; }
answer_of() {
    for _ in $(seq 100); do
        "$tgsim" --json answer "$1" >"$work/out/answer.json" 2>/dev/null &&
            python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["answered"] else 1)' "$work/out/answer.json" &&
            { cat "$work/out/answer.json"; return 0; }
        sleep 0.1
    done
    fail "query $1 was not answered"
}
# The data of the button LABEL in message ID of FILE.
data_of() {
    python3 - "$1" "$2" "$3" <<'PY'
import json, sys
for m in json.load(open(sys.argv[1]))["all"]:
    if m["id"] == int(sys.argv[2]):
        for row in m.get("buttons", {}).get("inline", []):
            for b in row:
                if b["text"] == sys.argv[3]:
                    print(b["data"]); sys.exit(0)
sys.exit(1)
PY
}
msg_has() { # file id python-over-m
    python3 - "$1" "$2" "$3" <<'PY'
import json, sys
for m in json.load(open(sys.argv[1]))["all"]:
    if m["id"] == int(sys.argv[2]):
        flat = [(b["text"], b.get("data")) for row in m.get("buttons", {}).get("inline", []) for b in row]
        labels = [t for t, _ in flat]
        sys.exit(0 if eval(sys.argv[3]) else 1)
sys.exit(1)
PY
}

start_run 1

# anna's /file: the three libraries and the close button, nothing else.
"$tgsim" post text @qv_main_bot /file --as @anna >/dev/null
chat_until @anna "$work/out/root.json" 'len(bot) >= 1'
list=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/root.json")
msg_has "$work/out/root.json" "$list" '"🗂️ Cartelle monitorate" in m["text"] and "1-3 di 3" in m["text"] and labels == ["📁 Big", "📁 Film", "📁 Serie", "✖️ Chiudi"] and all(d.startswith("lib:b:") for t, d in flat[:3]) and flat[3][1] == "close"' ||
    fail "the root list"
serie_button=$(data_of "$work/out/root.json" "$list" "📁 Serie")

# Big, page by page in the same message.
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/root.json" "$list" "📁 Big")")" >/dev/null
chat_until @anna "$work/out/big1.json" 'any("1-15 di 45" in m["text"] for m in bot)'
msg_has "$work/out/big1.json" "$list" 'sum(t.startswith("📁 Cartella") for t in labels) == 15 and "Avanti ➡️" in labels and "📄 Lista completa" in labels and "⭐ Aggiungi ai preferiti" in labels and "💬 Invia tutti" not in labels and "⬅️ Indietro" not in labels' ||
    fail "Big's first page"
next=$(data_of "$work/out/big1.json" "$list" "Avanti ➡️")
answer_of "$(press_data @anna "$list" "${next%:*}:30")" >/dev/null
chat_until @anna "$work/out/big3.json" 'any("31-45 di 45" in m["text"] for m in bot)'
msg_has "$work/out/big3.json" "$list" 'sum(t.startswith("📁 Cartella") for t in labels) == 10 and sum(d.startswith("lib:c:") for t, d in flat) == 5 and any(t == "💬 Invia tutti" and d.startswith("sa:") and d.endswith(":30:45") for t, d in flat)' ||
    fail "Big's third page"
python3 -c 'import json, sys; sys.exit(0 if len(json.load(open(sys.argv[1]))["bot"]) == 1 else 1)' "$work/out/big3.json" ||
    fail "every page edits the one message"

# Dark (2017) is a page of seasons, Stagione 1 a list of episodes.
answer_of "$(press_data @anna "$list" "$serie_button")" >/dev/null
chat_until @anna "$work/out/serie.json" 'any(m["text"].startswith("📂 Serie") for m in bot)'
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/serie.json" "$list" "📁 Dark (2017)")")" >/dev/null
chat_until @anna "$work/out/dark.json" 'any("Stagioni" in m["text"] for m in bot)'
msg_has "$work/out/dark.json" "$list" '"📁 S01" in labels' || fail "Dark shows its season"
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/dark.json" "$list" "📁 S01")")" >/dev/null
chat_until @anna "$work/out/s1.json" 'any("Episodi" in m["text"] for m in bot)'

# Episode 2's card, from its stored token: previous, next and its season; the next one has no next.
mid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/s1.json")
bdb="$bot_dir/bot_manager.db"
e2=$(sqlite3 "$bdb" "SELECT ref_token FROM bot_content_refs WHERE target_key LIKE 'file:%:12'")
[ -n "$e2" ] || fail "episode 2 has a token"
answer_of "$(press_data @anna "$mid" "lib:o:$e2")" >/dev/null
chat_until @anna "$work/out/e2.json" 'any(any(b["text"] == "⏭ Episodio successivo" for row in m.get("buttons", {}).get("inline", []) for b in row) for m in bot)'
card=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/e2.json")
msg_has "$work/out/e2.json" "$card" '"⏮ Episodio precedente" in labels and "⏭ Episodio successivo" in labels and "📺 Apri stagione" in labels' ||
    fail "episode 2's card"
answer_of "$(press_data @anna "$card" "$(data_of "$work/out/e2.json" "$card" "⏭ Episodio successivo")")" >/dev/null
chat_until @anna "$work/out/e3.json" 'any(any(b["text"] == "⏮ Episodio precedente" for row in m.get("buttons", {}).get("inline", []) for b in row) and not any(b["text"] == "⏭ Episodio successivo" for row in m.get("buttons", {}).get("inline", []) for b in row) for m in bot)'

# /search in Serie (the folder last browsed), then "Dark"; then "zzzz".
answer_of "$(press_data @anna "$card" "$serie_button")" >/dev/null
chat_until @anna "$work/out/serie2.json" 'any(m["text"].startswith("📂 Serie") for m in bot)'
"$tgsim" post text @qv_main_bot /search --as @anna >/dev/null
chat_until @anna "$work/out/prompt.json" 'any("Cerca nella cartella corrente" in m["text"] for m in bot)'
"$tgsim" post text @qv_main_bot Dark --as @anna >/dev/null
chat_until @anna "$work/out/found.json" 'any("Risultati ricerca" in m["text"] for m in bot) and not any("Cerca nella cartella corrente" in m["text"] for m in bot)'
found=$(python3 -c 'import json, sys; print([m for m in json.load(open(sys.argv[1]))["bot"] if "Risultati ricerca" in m["text"]][-1]["id"])' "$work/out/found.json")
answer_of "$(press_data @anna "$found" "$(data_of "$work/out/found.json" "$found" "📺 Dark (2017)")")" >/dev/null
chat_until @anna "$work/out/opened.json" 'any("Stagioni" in m["text"] and m["id"] == '"$found"' for m in bot)'
"$tgsim" post text @qv_main_bot /search --as @anna >/dev/null
chat_until @anna "$work/out/prompt2.json" 'any("Cerca nella cartella corrente" in m["text"] for m in bot)'
"$tgsim" post text @qv_main_bot zzzz --as @anna >/dev/null
chat_until @anna "$work/out/none.json" 'any("Nessun contenuto trovato con questi criteri." in m["text"] and any(b["text"] == "↩️ Torna alla cartella" for row in m.get("buttons", {}).get("inline", []) for b in row) for m in bot)'

# Matrix leaves the tree: its old button says so and the list stays; episode 3's token is gone once the
# file is in the trash.
"$tgsim" post text @qv_main_bot /file --as @anna >/dev/null
chat_until @anna "$work/out/root2.json" 'sum("Cartelle monitorate" in m["text"] for m in bot) >= 1 and "Cartelle monitorate" in bot[-1]["text"]'
list2=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/root2.json")
answer_of "$(press_data @anna "$list2" "$(data_of "$work/out/root2.json" "$list2" "📁 Film")")" >/dev/null
chat_until @anna "$work/out/film.json" 'any(m["text"].startswith("📂 Film") for m in bot)'
matrix_button=$(data_of "$work/out/film.json" "$list2" "📁 Matrix (1999)")
fm mv mv --folder "$matrix" --to "$privata" || fail "fm mv Matrix"
answer_of "$(press_data @anna "$list2" "$matrix_button")" >/dev/null
chat_until @anna "$work/out/moved.json" 'bot[-1]["text"].startswith("Cartella non più disponibile.")'
msg_has "$work/out/moved.json" "$list2" 'm["text"].startswith("📂 Film") and "📁 Matrix (1999)" in labels' ||
    fail "the list stays as it was"
e3=$(sqlite3 "$bdb" "SELECT ref_token FROM bot_content_refs WHERE target_key LIKE 'file:%:13'")
fm rm rm --message 13 --channel -1001 || fail "fm rm episode 3"
answer_of "$(press_data @anna "$list2" "lib:o:$e3")" >/dev/null
chat_until @anna "$work/out/trashed.json" 'bot[-1]["text"].startswith("⚠️ Contenuto non disponibile")'

# Forged data.
answer_of "$(press_data @anna "$list2" "browse:$privata:0")" >/dev/null
chat_until @anna "$work/out/forged.json" 'bot[-1]["text"].startswith("Cartella non più disponibile nel catalogo.")'
answer_of "$(press_data @anna "$list2" "browse:monitored:x")" | python3 -c 'import json, sys; a = json.load(sys.stdin); sys.exit(0 if a["alert"] and a["text"] else 1)' ||
    fail "browse:monitored:x is invalid data"

# After a kill -9 and a new run, the old "📁 Serie" button still opens Serie.
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
answer_of "$(press_data @anna "$list" "$serie_button")" >/dev/null
chat_until @anna "$work/out/after.json" 'any(m["text"].startswith("📂 Serie") and m["id"] == '"$list"' for m in bot)'

# A banned anna gets errors.banned; carla, unregistered in a private bot, "Accesso richiesto".
sqlite3 "$bdb" "INSERT OR REPLACE INTO users (telegram_id, status, banned, request_date) VALUES ($("$tgsim" --json user show @anna | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'), 1, 1, 't')"
"$tgsim" post text @qv_main_bot /file --as @anna >/dev/null
# The answer to the old button may still land after it: any place in the chat will do.
chat_until @anna "$work/out/banned.json" 'any(m["text"].startswith("🚫 Il tuo account è stato bloccato.") for m in bot)'
stop_run
write_config private
start_run 3
"$tgsim" post text @qv_main_bot /file --as @carla >/dev/null
chat_until @carla "$work/out/carla.json" 'len(bot) >= 1 and bot[-1]["text"].startswith("Bot Privato")'
carla_msg=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/carla.json")
"$tgsim" post text @qv_main_bot /start --as @carla >/dev/null
chat_until @carla "$work/out/carla2.json" 'len(bot) >= 3'
menu=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$work/out/carla2.json")
answer_of "$(press_data @carla "$menu" "$serie_button")" >/dev/null
chat_until @carla "$work/out/carla3.json" 'bot[-1]["text"].startswith("🔐 Accesso richiesto")'
stop_run
echo "mainbot library shell test passed"
