#!/usr/bin/env bash
# Asking for access and deciding on users from the chat, as the bot's people do from a shell: anna's
# /login, forged approvals, the owner's approval and a second admin's late copy, the /admin panel (card,
# ban, Premium, a typed date for a missing user, a demoted owner), the automatic approval, and a notice
# pressed after a kill -9 and a new run.
# Usage: mainbot_registration_shell_test.sh QVCTL QV_TGSIM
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
"$tgsim" user add --phone +390000000004 --first Dario --username dario >/dev/null
"$tgsim" user add --phone +390000000005 --first Erica --username erica >/dev/null
"$tgsim" user add --phone +390000000006 --first Fabio --username fabio >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
owner_id=$(id_of "$owner")
anna=$(id_of @anna)
carla=$(id_of @carla)
dario=$(id_of @dario)
fabio=$(id_of @fabio)

bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
write_config() {
    python3 - "$bot_dir/config.json" "$token" "$1" <<'PY'
import json, sys
config = {"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
          "bot_name": "", "mode": "public", "allow_registration": True, "user_max_hits": 100}
if sys.argv[3] == "auto":
    config["auto_approve_registration"] = True
json.dump(config, open(sys.argv[1], "w"))
PY
}
write_config manual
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
# The bot's messages to AS (oldest first, edits applied) into FILE once one holds TEXT.
bot_with() {
    local as=$1 text=$2 file=$3 me
    me=$(id_of "$as")
    for _ in $(seq 200); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 100 >"$file.raw"
        if python3 - "$file.raw" "$me" "$text" "$file" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2])]
json.dump(bot, open(sys.argv[4], "w"))
sys.exit(0 if any(sys.argv[3] in m["text"] for m in bot) else 1)
PY
        sleep 0.1
    done
    fail "$as: no message with \"$text\""
}
# The id of the newest bot message to AS holding TEXT.
id_with() {
    bot_with "$1" "$2" "$work/out/find.json"
    python3 -c 'import json, sys; print([m for m in json.load(open(sys.argv[1])) if sys.argv[2] in m["text"]][-1]["id"])' \
        "$work/out/find.json" "$2"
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
expect_alert() { # QUERY TEXT
    answer_of "$1" >"$work/out/alert.json"
    python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); assert a["alert"] and a["text"] == sys.argv[2], a' \
        "$work/out/alert.json" "$2" || fail "alert \"$2\""
}

start_run 1
for who in "$owner" @dario @carla; do
    "$tgsim" post text @qv_main_bot /start --as "$who" >/dev/null
    bot_with "$who" "Benvenuto" "$work/out/start.json"
done
# The owner and dario made admins, carla a normal user, with qvctl botdb.
for who in "$owner_id:Owner:4" "$dario:Dario:4" "$carla:Carla:1"; do
    IFS=: read -r id first role <<<"$who"
    "$qvctl" botdb users request "$id" --bot setup --first "$first" >/dev/null
    "$qvctl" botdb users role "$id" "$role" >/dev/null
done

# anna asks: her row is pending with her text, one registration notice, the owner's notice with four buttons.
"$tgsim" post text @qv_main_bot /login --as @anna >/dev/null
bot_with @anna "Richiesta di accesso" "$work/out/anna.json"
"$tgsim" post text @qv_main_bot "Sono Anna, amica di Carla" --as @anna >/dev/null
bot_with @anna "Richiesta inviata" "$work/out/anna.json"
[ "$(sql "SELECT status, banned, request_text FROM users WHERE telegram_id = $anna")" = "0|0|Sono Anna, amica di Carla" ] \
    || fail "anna pending with her text"
[ "$(sql "SELECT COUNT(*) FROM admin_notifications WHERE kind = 'registration' AND ref_id = '$anna'")" = 1 ] \
    || fail "one registration notice"
notice=$(id_with "$owner" "Nuova richiesta di registrazione")
python3 - "$work/out/find.json" "$anna" <<'PY' || fail "the owner's notice and its buttons"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if "Nuova richiesta" in m["text"]][-1]
a = sys.argv[2]
flat = [(b["text"], b["data"]) for row in m["buttons"]["inline"] for b in row]
assert flat == [("✅ Approva", "approve:" + a), ("❌ Rifiuta", "reject:" + a), ("🗑️ Elimina", "delete_pending:" + a),
                ("🎭 Ruolo", "change_role:" + a)], flat
assert "Sono Anna, amica di Carla" in m["text"] and "@anna" in m["text"], m["text"]
PY

# carla forges the approval, as a normal user and as a moderator: refused, nothing changes.
carla_menu=$(id_with @carla "🧭")
expect_alert "$(press @carla "$carla_menu" --data "approve:$anna")" "Accesso admin non autorizzato."
"$qvctl" botdb users role "$carla" 3 >/dev/null
expect_alert "$(press @carla "$carla_menu" --data "approve:$anna")" "Accesso admin non autorizzato."
[ "$(sql "SELECT status FROM users WHERE telegram_id = $anna")" = 0 ] || fail "anna still pending"
[ "$(sql "SELECT COUNT(*) FROM log_user")" = 0 ] || fail "no log row for a refusal"
[ "$(count_with @anna "accettata")" = 0 ] || fail "anna got nothing"

# The owner approves: the welcome with "accettata" bold, one approve row by the owner, the notice read.
q=$(press "$owner" "$notice" --button 1,1)
answer_of "$q" >/dev/null
bot_with @anna "accettata" "$work/out/welcome.json"
python3 - "$work/out/welcome.json" <<'PY' || fail "the welcome"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if "accettata" in m["text"]][-1]
assert m["text"].startswith("✅ Complimenti @anna, la tua richiesta è stata accettata! Benvenuto"), m["text"]
start = m["text"].index("accettata")
assert {"offset": len(m["text"][:start].encode("utf-16-le")) // 2, "length": 9, "type": "bold"} in m["entities"], m["entities"]
PY
[ "$(sql "SELECT COUNT(*), MIN(action), MIN(admin_id) FROM log_user")" = "1|approve|$owner_id" ] || fail "one approve row"
[ "$(sql "SELECT COUNT(*) FROM admin_notifications WHERE kind = 'registration' AND read_at IS NULL")" = 0 ] \
    || fail "the notice is read"

# dario's copy: already handled, no second welcome.
dario_notice=$(id_with @dario "Nuova richiesta di registrazione")
answer_of "$(press @dario "$dario_notice" --button 1,1)" >"$work/out/late.json"
python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); assert not a["alert"] and a["text"] == "ℹ️ Richiesta già gestita.", a' \
    "$work/out/late.json" || fail "dario's late copy"
sleep 0.5
[ "$(count_with @anna "accettata")" = 1 ] || fail "one welcome"

# /admin: the panel with the total; carla's card; Banna; carla's /login is refused as banned.
"$tgsim" post text @qv_main_bot /admin --as "$owner" >/dev/null
panel=$(id_with "$owner" "Pannello utenti")
total=$(sql "SELECT COUNT(*) FROM users")
bot_with "$owner" "Totale utenti: $total" "$work/out/panel.json"
answer_of "$(press "$owner" "$panel" --data "admin:user:$carla")" >/dev/null
bot_with "$owner" "Ruolo: Moderatore" "$work/out/card.json"
answer_of "$(press "$owner" "$panel" --data "admin:ban:$carla")" >/dev/null
bot_with "$owner" "Stato: BANNATO" "$work/out/card.json"
"$tgsim" post text @qv_main_bot /login --as @carla >/dev/null
bot_with @carla "non puoi richiedere l'accesso" "$work/out/carla.json"

# Premium for a month: today plus one month at 23:59:59.
answer_of "$(press "$owner" "$panel" --data "admin:premiumdur:m1:$anna")" >/dev/null
bot_with "$owner" "Scadenza Premium" "$work/out/card.json"
expected=$(python3 - <<'PY'
import calendar, datetime
t = datetime.date.today()
m = t.month % 12 + 1
y = t.year + (t.month == 12)
print(f"{y:04d}-{m:02d}-{min(t.day, calendar.monthrange(y, m)[1]):02d}T23:59:59")
PY
)
[ "$(sql "SELECT role, premium_expires_at FROM users WHERE telegram_id = $anna")" = "2|$expected" ] || fail "Premium for a month"
# A typed date for a user who is not there.
answer_of "$(press "$owner" "$panel" --data "admin:premiumcustom:424242")" >/dev/null
bot_with "$owner" "Scadenza custom" "$work/out/card.json"
"$tgsim" post text @qv_main_bot "$(date +%d/%m/%Y)" --as "$owner" >/dev/null
bot_with "$owner" "Utente non trovato." "$work/out/missing.json"
[ "$(count_with "$owner" "Premium attivato fino al")" = 0 ] || fail "no activation for a missing user"

# The owner demoted from outside: his old card's "Sbanna" is refused.
answer_of "$(press "$owner" "$panel" --data "admin:user:$carla")" >/dev/null
"$qvctl" botdb users role "$owner_id" 1 >/dev/null
expect_alert "$(press "$owner" "$panel" --data "admin:unban:$carla")" "Accesso admin non autorizzato."
[ "$(sql "SELECT banned FROM users WHERE telegram_id = $carla")" = 1 ] || fail "carla stays banned"

# The automatic approval: erica is in at once, and the admins are told.
write_config auto
"$tgsim" post text @qv_main_bot /login --as @erica >/dev/null
bot_with @erica "Richiesta di accesso" "$work/out/erica.json"
"$tgsim" post text @qv_main_bot "Ciao" --as @erica >/dev/null
bot_with @erica "accettata" "$work/out/erica.json"
[ "$(sql "SELECT action, admin_id FROM log_user WHERE action = 'autoapprova_sistema'")" = "autoapprova_sistema|" ] \
    || fail "autoapprova_sistema"
bot_with @dario "Utente auto-approvato" "$work/out/auto.json"
python3 - "$work/out/auto.json" <<'PY' || fail "the admins' notice of the automatic approval"
import json, sys
m = [m for m in json.load(open(sys.argv[1])) if "auto-approvato" in m["text"]][-1]
b = m["buttons"]["inline"][0][0]
assert b["text"] == "Apri profilo" and b["url"] == "https://t.me/erica", b
PY

# A request, a kill -9, a new run: the old notice's "✅ Approva" approves once, with one welcome.
write_config manual
"$tgsim" post text @qv_main_bot /login --as @fabio >/dev/null
bot_with @fabio "Richiesta di accesso" "$work/out/fabio.json"
"$tgsim" post text @qv_main_bot "Sono Fabio" --as @fabio >/dev/null
fabio_notice=$(id_with @dario "Sono Fabio")
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
answer_of "$(press @dario "$fabio_notice" --button 1,1)" >/dev/null
bot_with @fabio "accettata" "$work/out/fabio.json"
sleep 1
[ "$(count_with @fabio "accettata")" = 1 ] || fail "one welcome after the restart"
[ "$(sql "SELECT COUNT(*) FROM log_user WHERE action = 'approve' AND user_id = $fabio")" = 1 ] || fail "one approve row"

# qvctl decides too, as the desktop or as a chat admin tested now.
"$qvctl" botdb users decide "$fabio" reject --as "$owner_id" >"$work/out/decide1.out"
grep -qx refused "$work/out/decide1.out" || fail "a demoted owner's decide is refused"
"$qvctl" botdb users decide "$fabio" role 3 >"$work/out/decide2.out"
grep -qx changed "$work/out/decide2.out" || fail "the desktop's decide"
"$qvctl" botdb users decide 424242 approve >"$work/out/decide3.out"
grep -qx not_found "$work/out/decide3.out" || fail "decide on a missing user"
stop_run
echo "mainbot registration: ok"
