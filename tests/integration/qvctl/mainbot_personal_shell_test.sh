#!/usr/bin/env bash
# A user's own pages and the files the chat sends, from a shell: favourites, continue watching, the profile
# and its switch, /stat, the file buttons and deep links through the delivery's stand-in, stale and forged
# buttons and links, "💬 Invia tutti", and the favourites after a kill -9.
# Usage: mainbot_personal_shell_test.sh QVCTL QV_TGSIM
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
file_row 31 "$privata" secret.mkv
bdb="$bot_dir/bot_manager.db"
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
anna=$(id_of @anna)
carla=$(id_of @carla)
sqlite3 "$bdb" "INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, role, request_date) VALUES ($anna, 'Anna', 1, 0, 1, '2024-05-06 10:00:00')"
sqlite3 "$bdb" "INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, role, request_date) VALUES ($carla, 'Carla', 1, 0, 1, '2024-05-06 10:00:00')"
last_id() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$1"; }
count_in() { # file text: how many bot messages hold the text
    python3 -c 'import json, sys; print(sum(sys.argv[2] in m["text"] for m in json.load(open(sys.argv[1]))["bot"]))' "$1" "$2"
}
buttons_json() { # file id: the message's buttons as JSON
    python3 - "$1" "$2" <<'PY'
import json, sys
for m in json.load(open(sys.argv[1]))["all"]:
    if m["id"] == int(sys.argv[2]):
        print(json.dumps((m.get("buttons") or {}))); sys.exit(0)
sys.exit(1)
PY
}

start_run 1

# anna stars Stagione 1 from its list: the toast, and the list's keyboard as it was.
"$tgsim" post text @qv_main_bot /file --as @anna >/dev/null
chat_until @anna "$work/out/root.json" 'len(bot) >= 1'
list=$(last_id "$work/out/root.json")
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/root.json" "$list" "📁 Serie")")" >/dev/null
chat_until @anna "$work/out/serie.json" 'any(m["text"].startswith("📂 Serie") for m in bot)'
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/serie.json" "$list" "📁 Dark (2017)")")" >/dev/null
chat_until @anna "$work/out/dark.json" 'any("Stagioni" in m["text"] for m in bot)'
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/dark.json" "$list" "📁 S01")")" >/dev/null
chat_until @anna "$work/out/s1.json" 'any("Episodi" in m["text"] for m in bot)'
before=$(buttons_json "$work/out/s1.json" "$list")
star=$(data_of "$work/out/s1.json" "$list" "⭐ Aggiungi ai preferiti") || fail "the season list has its star"
s1_ref=${star##*:}
answer_of "$(press_data @anna "$list" "$star")" | python3 -c 'import json, sys; a = json.load(sys.stdin); sys.exit(0 if a["text"] == "Aggiunto ai preferiti ⭐" and not a["alert"] else 1)' ||
    fail "the star's toast"
sleep 0.5
chat_until @anna "$work/out/s1b.json" 'True'
[ "$(buttons_json "$work/out/s1b.json" "$list")" = "$before" ] || fail "the list's keyboard stays"
"$tgsim" post text @qv_main_bot /preferiti --as @anna >/dev/null
chat_until @anna "$work/out/fav.json" 'any("I tuoi preferiti" in m["text"] for m in bot)'
fav=$(last_id "$work/out/fav.json")
msg_has "$work/out/fav.json" "$fav" '"Totale: 1" in m["text"] and "📺 Serie TV · 1" in labels' || fail "/preferiti counts the season"
answer_of "$(press_data @anna "$fav" "fav:l:s:0")" >/dev/null
chat_until @anna "$work/out/favpage.json" 'any("Elementi: 1-1 di 1" in m["text"] for m in bot)'
remove=$(data_of "$work/out/favpage.json" "$fav" "🗑️") || fail "the page has its remove button"

# carla presses anna's removal: anna keeps it.
"$tgsim" post text @qv_main_bot /start --as @carla >/dev/null
chat_until @carla "$work/out/cmenu.json" 'len(bot) >= 2'
answer_of "$(press_data @carla "$(last_id "$work/out/cmenu.json")" "$remove")" >/dev/null
chat_until @carla "$work/out/cfav.json" 'any("Nessun preferito in questa categoria." in m["text"] for m in bot)'
[ "$(sqlite3 "$bdb" "SELECT COUNT(*) FROM bot_favorites WHERE user_id = $anna")" = 1 ] || fail "anna keeps her favourite"

# A watched episode: /continua with one preview, twice; the /start menu's recent row.
bd describe describe file 12 -1001 --folder "$s1" || fail "describe episode 2"
bd watch watch descriptor "$anna" "$(cat "$work/out/describe.out")" || fail "watch descriptor"
"$tgsim" post text @qv_main_bot /continua --as @anna >/dev/null
chat_until @anna "$work/out/cw1.json" 'any("Contenuti recenti: 1-1 di 1" in m["text"] for m in bot) and any(any(b["text"] == "▶️ Riprendi" for row in (m.get("buttons") or {}).get("inline", []) for b in row) for m in bot)'
resume=$(python3 -c '
import json, sys
for m in json.load(open(sys.argv[1]))["bot"]:
    for row in (m.get("buttons") or {}).get("inline", []):
        for b in row:
            if b["text"] == "▶️ Riprendi": print(m["id"], b["data"])' "$work/out/cw1.json" | tail -1)
preview=${resume%% *}
resume_data=${resume#* }
"$tgsim" post text @qv_main_bot /continua --as @anna >/dev/null
chat_until @anna "$work/out/cw2.json" 'sum("Contenuti recenti" in m["text"] for m in bot) == 2 and sum(any(b["text"] == "▶️ Riprendi" for row in (m.get("buttons") or {}).get("inline", []) for b in row) for m in bot) == 1 and not any(m["id"] == '"$preview"' for m in bot)'
resume_msg=$(python3 -c '
import json, sys
for m in json.load(open(sys.argv[1]))["bot"]:
    for row in (m.get("buttons") or {}).get("inline", []):
        for b in row:
            if b["text"] == "▶️ Riprendi": print(m["id"])' "$work/out/cw2.json" | tail -1)

# "▶️ Riprendi" twice at once: the stand-in's answer once, and the guard's.
q1=$(press_data @anna "$resume_msg" "$resume_data")
q2=$(press_data @anna "$resume_msg" "$resume_data")
answer_of "$q1" >/dev/null
answer_of "$q2" >/dev/null
chat_until @anna "$work/out/twice.json" 'sum("Contenuto originale non più disponibile." in m["text"] for m in bot) == 1 and sum("Questo file è già in invio o è stato appena inviato." in m["text"] for m in bot) == 1'
sleep 1
chat_until @anna "$work/out/twice2.json" 'True'
[ "$(count_in "$work/out/twice2.json" "Contenuto originale non più disponibile.")" = 1 ] || fail "one delivery for two presses"

# The episode in the trash: the same button says so, and nothing is delivered.
fm rm rm --message 12 --channel -1001 || fail "fm rm episode 2"
sleep 6 # past the guard's 5 s
answer_of "$(press_data @anna "$resume_msg" "$resume_data")" >/dev/null
chat_until @anna "$work/out/gone.json" 'bot[-1]["text"].startswith("File non più disponibile.")'
[ "$(count_in "$work/out/gone.json" "Contenuto originale non più disponibile.")" = 1 ] || fail "a trashed file reaches no delivery"

# The /start menu offers the recent row.
"$tgsim" post text @qv_main_bot /start --as @anna >/dev/null
chat_until @anna "$work/out/menu.json" 'any("Scegli una sezione o usa il menu rapido" in m["text"] and any(b["text"] == "▶️ Continua a guardare" for row in (m.get("buttons") or {}).get("inline", []) for b in row) for m in bot)'
# /profilo, and its switch in place.
"$tgsim" post text @qv_main_bot /profilo --as @anna >/dev/null
chat_until @anna "$work/out/profile.json" 'any("Il tuo profilo" in m["text"] for m in bot)'
profile=$(python3 -c 'import json, sys; print([m for m in json.load(open(sys.argv[1]))["bot"] if "Il tuo profilo" in m["text"]][-1]["id"])' "$work/out/profile.json")
msg_has "$work/out/profile.json" "$profile" '"🛡️ Ruolo: Utente classico" in m["text"] and "📥 Limite giornaliero: non attivo" in m["text"] and "🔕 Nascondi recenti da /start" in labels' ||
    fail "the profile"
answer_of "$(press_data @anna "$profile" "$(data_of "$work/out/profile.json" "$profile" "🔕 Nascondi recenti da /start")")" >/dev/null
chat_until @anna "$work/out/profile2.json" 'any(m["id"] == '"$profile"' and "Riepilogo recente in /start: disattivato" in m["text"] for m in bot)'

# Forged data.
answer_of "$(press_data @anna "$list" "sendfile:31:-1001")" >/dev/null
chat_until @anna "$work/out/f1.json" 'bot[-1]["text"].startswith("File non più disponibile.") and sum(m["text"].startswith("File non più disponibile.") for m in bot) == 2'
answer_of "$(press_data @anna "$list" "sendvfile:0123456789abcdef")" | python3 -c 'import json, sys; a = json.load(sys.stdin); sys.exit(0 if a["alert"] and a["text"] == "Pulsante scaduto: riapri la cartella e riprova." else 1)' ||
    fail "sendvfile of an unknown key"
"$tgsim" post text @qv_main_bot "/start f_12_abc" --as @anna >/dev/null
chat_until @anna "$work/out/f2.json" 'bot[-1]["text"].startswith("⚠️ Dati non validi o scaduti.")'
"$tgsim" post text @qv_main_bot "/start f_31_-1001" --as @anna >/dev/null
chat_until @anna "$work/out/f3.json" 'bot[-1]["text"].startswith("Questo file non è più disponibile nel catalogo.")'
"$tgsim" post text @qv_main_bot "/start qvc_abc" --as @anna >/dev/null
chat_until @anna "$work/out/f4.json" 'bot[-1]["text"].startswith("Questo link catalogo non e'"'"' piu'"'"' valido. Apri /file e rigenera la lista.")'
chat_until @anna "$work/out/f5a.json" 'True'
n_before=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["bot"]))' "$work/out/f5a.json")
"$tgsim" post text @qv_main_bot "/start xyz" --as @anna >/dev/null
sleep 2
chat_until @anna "$work/out/f5.json" 'len(bot) == '"$n_before"

# Deep links to Stagione 1's card.
for payload in "lib_$s1_ref" "LIB:$s1_ref"; do
    n=$(python3 -c 'import json, sys; print(sum(any(b.get("data") == "card:close" for row in (m.get("buttons") or {}).get("inline", []) for b in row) for m in json.load(open(sys.argv[1]))["bot"]))' "$work/out/f5.json")
    "$tgsim" post text @qv_main_bot "/start $payload" --as @anna >/dev/null
    chat_until @anna "$work/out/f5.json" 'sum(any(b.get("data") == "card:close" for row in (m.get("buttons") or {}).get("inline", []) for b in row) for m in bot) > '"$n"' and "Stagione 1" in bot[-1]["text"]'
done

# "💬 Invia tutti" on Big's third page: role 1, then Premium, then again at once.
big_ref=$(sqlite3 "$bdb" "SELECT ref_token FROM bot_content_refs WHERE target_key = 'folder:$big'")
[ -n "$big_ref" ] || fail "Big has a token"
answer_of "$(press_data @anna "$list" "sa:$big_ref:30:45")" >/dev/null
chat_until @anna "$work/out/sa1.json" 'bot[-1]["text"].startswith("⭐ Premium richiesto")'
sqlite3 "$bdb" "UPDATE users SET role = 2 WHERE telegram_id = $anna"
answer_of "$(press_data @anna "$list" "sa:$big_ref:30:45")" >/dev/null
answer_of "$(press_data @anna "$list" "sa:$big_ref:30:45")" >/dev/null
chat_until @anna "$work/out/sa2.json" 'any(m["text"].startswith("✅ Inoltro completato") and "della pagina visualizzata." in m["text"] for m in bot) and any(m["text"].startswith("Questo inoltro è già in corso o è stato appena completato.") for m in bot)'

# /stat after a download of the film.
bd stats stats file "$anna" 21 -1001 || fail "stats file"
"$tgsim" post text @qv_main_bot /stat --as @anna >/dev/null
chat_until @anna "$work/out/stat.json" 'any(m["text"].startswith("📊 Statistiche") and "Matrix (1999)" in m["text"] for m in bot)'

# After a kill -9 and a new run, the favourite is there.
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
chat_until @anna "$work/out/fav2a.json" 'True'
n=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["all"]))' "$work/out/fav2a.json")
"$tgsim" post text @qv_main_bot /preferiti --as @anna >/dev/null
chat_until @anna "$work/out/fav2.json" 'len(msgs) > '"$n"' + 1 and "I tuoi preferiti" in bot[-1]["text"] and "Totale: 1" in bot[-1]["text"]'
stop_run
echo "mainbot personal shell test passed"
