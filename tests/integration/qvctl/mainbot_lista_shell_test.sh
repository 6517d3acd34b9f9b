#!/usr/bin/env bash
# The libraries' Telegraph lists from a shell: /lista over a bot tree of the virtual folders Catalogo (Film,
# Serie) and Archivio beside Big, Telegraph played by a loopback fixture server; the picker level by level,
# a list being prepared and then ready, a page's deep link that opens its folder until the folder is
# trashed, /lista inside a library, forged and stale buttons, the gates, and an old picker button after a
# kill -9.
# Usage: mainbot_lista_shell_test.sh QVCTL QV_TGSIM QV_FIXTURE_HTTP
set -euo pipefail

qvctl=$1
tgsim=$2
fixture=$3
# shellcheck source=media_shell_lib.sh
source "$(dirname "$0")/media_shell_lib.sh"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"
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

# The drive: Film/Matrix (1999), Serie/Dark (2017)/Stagione 1, Big, and Privata outside the tree.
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
file_row 101 "$big" file1.mkv
privata=$(mkdir_in privata "$root" Privata)
bd add1 tree add "$film" --name Film --type Film || fail "tree add Film"
bd add2 tree add "$serie" --name Serie --type Serie || fail "tree add Serie"
bd add3 tree add "$big" --name Big || fail "tree add Big"
bd vc tree mkvirt Catalogo || fail "tree mkvirt Catalogo"
catalogo=$(cat "$work/out/vc.out")
bd va tree mkvirt Archivio || fail "tree mkvirt Archivio"
bd mv tree mv "$film,$serie" --to "$catalogo" || fail "tree mv"

# Telegraph: every created page gets a path of its own. The first one, the recovery's that the run starts
# with, takes 17 s (within the client's 18 s), so no list is ready yet when anna first opens one (on a machine
# slow enough for the walk to take longer, Film may be ready by then: its ready list is accepted too).
python3 - "$work/routes.json" <<'PY'
import json, sys
page = lambda p: json.dumps({"ok": True, "result": {"path": p, "url": "http://{host}/" + p}})
json.dump([{"method": "POST", "path": "/createPage", "body_template": page("C-{n}"), "delay_ms": 17000, "times": 1},
           {"method": "POST", "path": "/createPage", "body_template": page("C-{n}")},
           {"method": "POST", "path": "/editPage", "body_template": page("{path}")}],
          open(sys.argv[1], "w"))
PY
start_fixture "$work/routes.json" "$work/telegraph.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
bdb="$bot_dir/bot_manager.db"
mkdir -p "$bot_dir"
write_config() {
    python3 - "$bot_dir/config.json" "$token" "$1" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": sys.argv[3], "telegraph_access_token": "tgaccess-lista",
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
        for row in (m.get("buttons") or {}).get("inline") or []:
            for b in row:
                if b["text"] == sys.argv[3]:
                    print(b.get("data") or b.get("url")); sys.exit(0)
sys.exit(1)
PY
}
msg_has() { # file id python-over-m
    python3 - "$1" "$2" "$3" <<'PY'
import json, sys
for m in json.load(open(sys.argv[1]))["all"]:
    if m["id"] == int(sys.argv[2]):
        flat = [(b["text"], b.get("data") or b.get("url")) for row in (m.get("buttons") or {}).get("inline") or [] for b in row]
        labels = [t for t, _ in flat]
        sys.exit(0 if eval(sys.argv[3]) else 1)
sys.exit(1)
PY
}
last_id() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bot"][-1]["id"])' "$1"; }
catalog_status() { sqlite3 "$bdb" "SELECT status FROM bot_telegraph_catalogs WHERE root_folder_id = '$1'" 2>/dev/null || true; }

start_run 1

# anna's /lista with no browse position: the top level of the tree.
"$tgsim" post text @qv_main_bot /lista --as @anna >/dev/null
chat_until @anna "$work/out/picker.json" 'len(bot) >= 1'
picker=$(last_id "$work/out/picker.json")
msg_has "$work/out/picker.json" "$picker" 'm["text"].startswith("📋 Scegli una lista") and "Posizione: Cartelle monitorate · 1-3 di 3" in m["text"] and labels == ["📁 Archivio", "📁 Catalogo", "📄 Big", "✖️ Chiudi"]' ||
    fail "the top-level picker"

# Catalogo edits it in place.
answer_of "$(press_data @anna "$picker" "$(data_of "$work/out/picker.json" "$picker" "📁 Catalogo")")" >/dev/null
chat_until @anna "$work/out/catalogo.json" 'any("Posizione: Catalogo · 1-2 di 2" in m["text"] for m in bot)'
msg_has "$work/out/catalogo.json" "$picker" 'labels == ["📄 Film", "📄 Serie", "↩️ Livello precedente", "✖️ Chiudi"] and dict(flat)["↩️ Livello precedente"] == "listscope:root:0"' ||
    fail "Catalogo's level"
film_button=$(data_of "$work/out/catalogo.json" "$picker" "📄 Film")
serie_button=$(data_of "$work/out/catalogo.json" "$picker" "📄 Serie")
[[ "$film_button" == listcat:* && "$serie_button" == listcat:* ]] || fail "the libraries carry tokens"

# Film: no list yet, so it is prepared in the background and the picker gives way to the notice.
answer_of "$(press_data @anna "$picker" "$film_button")" >/dev/null
chat_until @anna "$work/out/film.json" 'any(m["id"] == '"$picker"' and m["text"].startswith(("⏳ Lista in aggiornamento", "📄 Lista pronta")) for m in bot)'
msg_has "$work/out/film.json" "$picker" '("La lista principale di Film viene preparata" in m["text"] and labels == []) or ("Lista principale: Film" in m["text"] and labels == ["📄 Apri lista Telegraph"])' ||
    fail "Film is being prepared"
for _ in $(seq 900); do [ "$(catalog_status "$film")" = ready ] && break; sleep 0.1; done
[ "$(catalog_status "$film")" = ready ] || fail "the refresh published Film"

# Now Film's list is ready: its URL button opens the page on the loopback Telegraph.
"$tgsim" post text @qv_main_bot /lista --as @anna >/dev/null
chat_until @anna "$work/out/picker2.json" 'bot[-1]["text"].startswith("📋 Scegli una lista")'
picker2=$(last_id "$work/out/picker2.json")
answer_of "$(press_data @anna "$picker2" "$film_button")" >/dev/null
chat_until @anna "$work/out/ready.json" 'any(m["id"] == '"$picker2"' and m["text"].startswith("📄 Lista pronta") for m in bot)'
msg_has "$work/out/ready.json" "$picker2" '"Lista principale: Film" in m["text"] and labels == ["📄 Apri lista Telegraph"] and flat[0][1].startswith("http://127.0.0.1:'"$port"'/C-")' ||
    fail "Film's ready list"

# The deep link that Film's page gives Matrix opens Matrix in the bot; once Matrix is trashed in the index
# the same link opens nothing of it.
python3 - "$work/telegraph.jsonl" >"$work/out/matrix.tok" <<'PY' || fail "Film's page links Matrix"
import json, re, sys, urllib.parse
found = []
for line in open(sys.argv[1]):
    form = urllib.parse.parse_qs(json.loads(line)["body"])
    content = form.get("content", [""])[0]
    found += re.findall(r'Matrix \(1999\)[^{]*\{"tag":"a","attrs":\{"href":"https://t\.me/qv_main_bot\?start=(qvc_[0-9a-f]+)"', content)
assert found, "no link of Matrix"
print(found[-1])
PY
matrix_link=$(cat "$work/out/matrix.tok")
"$tgsim" post text @qv_main_bot "/start $matrix_link" --as @anna >/dev/null
chat_until @anna "$work/out/qvc.json" 'bot[-1]["text"].startswith("📂 Matrix (1999)")'
q "UPDATE folders SET status = 'trashed' WHERE id = '$matrix'"
"$tgsim" post text @qv_main_bot "/start $matrix_link" --as @anna >/dev/null
chat_until @anna "$work/out/qvc2.json" 'len(bot) > '"$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["bot"]))' "$work/out/qvc.json")"' and bot[-1]["text"].startswith("Questa cartella non è più disponibile in una libreria monitorata.")'
python3 - "$work/out/qvc.json" "$work/out/qvc2.json" <<'PY' || fail "the trashed folder's link opens nothing of it"
import json, sys
before = len(json.load(open(sys.argv[1]))["bot"])
after = json.load(open(sys.argv[2]))["bot"][before:]
assert not any("Matrix" in m["text"] for m in after), after
PY

# Inside Serie/Dark (2017), /lista opens Serie's list at once.
"$tgsim" post text @qv_main_bot /file --as @anna >/dev/null
chat_until @anna "$work/out/root.json" 'bot[-1]["text"].startswith("🗂️ Cartelle monitorate")'
list=$(last_id "$work/out/root.json")
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/root.json" "$list" "📁 Catalogo")")" >/dev/null
chat_until @anna "$work/out/bcat.json" 'any(m["id"] == '"$list"' and "📁 Serie" in str(m.get("buttons")) for m in bot)'
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/bcat.json" "$list" "📁 Serie")")" >/dev/null
chat_until @anna "$work/out/bserie.json" 'any(m["id"] == '"$list"' and m["text"].startswith("📂 Serie") for m in bot)'
answer_of "$(press_data @anna "$list" "$(data_of "$work/out/bserie.json" "$list" "📁 Dark (2017)")")" >/dev/null
chat_until @anna "$work/out/bdark.json" 'any(m["id"] == '"$list"' and "Stagioni" in m["text"] for m in bot)'
# (Ready or still being prepared: the run's recovery may have published Serie meanwhile.)
"$tgsim" post text @qv_main_bot /lista --as @anna >/dev/null
chat_until @anna "$work/out/serie.json" '(bot[-1]["text"].startswith("⏳ Lista in aggiornamento") and "di Serie" in bot[-1]["text"]) or (bot[-1]["text"].startswith("📄 Lista pronta") and "Lista principale: Serie" in bot[-1]["text"])'
for _ in $(seq 900); do [ "$(catalog_status "$serie")" = ready ] && break; sleep 0.1; done
[ "$(catalog_status "$serie")" = ready ] || fail "the refresh published Serie"

# Forged data: each its text, no list.
last=$(last_id "$work/out/serie.json")
expect_last() { # data text: the press's notice starts with text
    answer_of "$(press_data @anna "$picker2" "$1")" >/dev/null
    chat_until @anna "$work/out/forged.json" 'bot[-1]["id"] > '"$last"' and bot[-1]["text"].startswith("""'"$2"'""")'
    last=$(last_id "$work/out/forged.json")
}
expect_last "listscope:$film:0" "Questa sezione non è più disponibile."
answer_of "$(press_data @anna "$picker2" "listscope:root:x")" | python3 -c 'import json, sys; a = json.load(sys.stdin); sys.exit(0 if a["alert"] and a["text"] else 1)' ||
    fail "listscope:root:x is invalid data"
expect_last "catalog:$privata" "⚠️ Lista non disponibile

La cartella non appartiene più a una libreria monitorata."
expect_last "listcat:0000000000000000" "⚠️ Lista non disponibile

La cartella non esiste più o il pulsante è scaduto."

# A picker level in place of the browse list; after a kill -9 and a new run, its old "📄 Serie" button
# opens Serie's list.
answer_of "$(press_data @anna "$list" "listscope:$catalogo:0")" >/dev/null
chat_until @anna "$work/out/level.json" 'any(m["id"] == '"$list"' and "Posizione: Catalogo · 1-2 di 2" in m["text"] for m in bot)'
old_serie=$(data_of "$work/out/level.json" "$list" "📄 Serie")
[[ "$old_serie" == listcat:* ]] || fail "the level's Serie button"
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
answer_of "$(press_data @anna "$list" "$old_serie")" >/dev/null
chat_until @anna "$work/out/after.json" 'any(m["id"] == '"$list"' and m["text"].startswith("📄 Lista pronta") and "Lista principale: Serie" in m["text"] for m in bot)'
stop_run

# carla, unregistered in a private bot, presses Film's button.
write_config private
start_run 3
"$tgsim" post text @qv_main_bot /start --as @carla >/dev/null
chat_until @carla "$work/out/carla.json" 'len(bot) >= 2'
menu=$(last_id "$work/out/carla.json")
answer_of "$(press_data @carla "$menu" "$film_button")" >/dev/null
chat_until @carla "$work/out/carla2.json" 'bot[-1]["text"].startswith("🔐 Accesso richiesto\n\nPer aprire il catalogo devi prima registrarti con /login.")'
stop_run
echo "mainbot lista shell test passed"
