#!/usr/bin/env bash
# The bot's users administered from a shell while the bot runs: requests listed, a decision in one bot's
# scope, a row changed since it was seen, a message whose send landed and whose process was killed, a
# message queued while no bot runs, a Premium change told to the admins, the search and the reset.
# Usage: botadmin_users_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
"$tgsim" init --api-id 12345 --api-hash 0123456789abcdef0123456789abcdef >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
n=2
for u in anna carla dario elena; do
    "$tgsim" user add --phone "+39000000000$n" --first "${u^}" --username "$u" >/dev/null
    n=$((n + 1))
done
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
key=$(printf %s "$token" | sha1sum | cut -c1-40)
bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "private"}, open(sys.argv[1], "w"))
PY
id_of() { "$tgsim" --json user show "@$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
A=$(id_of anna); C=$(id_of carla); D=$(id_of dario); E=$(id_of elena)
db="$QUIVERLY_ROOT/bot_manager.db"
"$qvctl" botdb init >/dev/null || fail "botdb init"
db=$(python3 -c 'import glob, sys; print((glob.glob(sys.argv[1] + "/**/bot_manager.db", recursive=True) + [""])[0])' "$QUIVERLY_ROOT")
[ -n "$db" ] || fail "the bot database exists"
sql() { python3 -c 'import sqlite3, sys; print("|".join(str(v) for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]) for v in r))' "$db" "$1"; }

"$qvctl" botdb users request "$E" --bot "$key" --first Elena --username elena >/dev/null || fail "elena known"
"$qvctl" botdb users request "$C" --bot "$key" --first Carla --username carla >/dev/null || fail "carla known"
"$qvctl" botdb users role "$E" 4 >/dev/null || fail "elena an admin"
"$qvctl" botdb users role "$C" 1 >/dev/null || fail "carla registered"
[ "$(sql "SELECT role, status FROM users WHERE telegram_id = $E")" = "4|1" ] || fail "elena an approved admin"
"$qvctl" botdb users request "$A" --bot "$key" --first Anna --username anna --text "ciao" >/dev/null || fail "anna asks"
"$qvctl" botdb users request "$D" --bot "$key" --first Dario --username dario --text "salve" >/dev/null || fail "dario asks"

run_pid=
start_run() {
    rm -f "$work/fifo"
    mkfifo "$work/fifo"
    "$qvctl" mainbot run <"$work/fifo" >"$work/out/run.out" 2>"$work/out/run.err" &
    run_pid=$!
    pids+=("$run_pid")
    exec 3>"$work/fifo"
    for _ in $(seq 300); do grep -qF '"state":"ready"' "$work/out/run.out" 2>/dev/null && return 0; sleep 0.1; done
    fail "the bot reaches ready"
}
stop_run() {
    echo stop >&3
    wait "$run_pid" 2>/dev/null || true
    exec 3>&-
}
# How many of the bot's messages to USER begin with TEXT; with a third word "bold WORD", whether the last
# of them shows WORD bold (prints the count, or "bold" when it does).
count_from_bot() {
    "$tgsim" --json messages @qv_main_bot --as "@$1" --limit 100 >"$work/out/msgs.json"
    python3 - "$work/out/msgs.json" "$2" "${3:-}" <<'PY'
import json, sys
msgs = [m for m in json.load(open(sys.argv[1]))["messages"] if m["text"].startswith(sys.argv[2])]
if sys.argv[3]:
    m = msgs[-1]
    word = sys.argv[3]
    at = m["text"].index(word)
    print("bold" if any(e["type"] == "bold" and e["offset"] <= at < e["offset"] + e["length"]
                        for e in m["entities"]) else "plain")
else:
    print(len(msgs))
PY
}
wait_count() { # USER TEXT N
    for _ in $(seq 150); do [ "$(count_from_bot "$1" "$2")" = "$3" ] && return 0; sleep 0.1; done
    fail "$1 has $3 message(s) beginning \"$2\" (has $(count_from_bot "$1" "$2"))"
}
welcome_a="✅ Complimenti @anna, la tua richiesta è stata accettata! Benvenuto 🙂"
welcome_d="✅ Complimenti @dario, la tua richiesta è stata accettata! Benvenuto 🙂"

start_run
# The bot writes only to users who wrote to it.
for u in anna carla dario elena; do
    "$tgsim" post text @qv_main_bot /start --as "@$u" >/dev/null
    for _ in $(seq 150); do [ "$(count_from_bot "$u" "")" -ge 1 ] && break; sleep 0.1; done
done
"$qvctl" --json botadmin users list requests >"$work/out/requests.json" || fail "users list requests"
python3 - "$work/out/requests.json" "$A" "$D" <<'PY' || fail "anna and dario wait with their request"
import json, sys
rows = {r["telegram_id"]: r for r in json.load(open(sys.argv[1]))["rows"]}
for who in sys.argv[2:]:
    assert rows[int(who)]["note"].startswith("Richiesta: "), rows
PY

# Approved in the bot's scope: its row only; anna is told once, "accettata" bold.
"$qvctl" --json botadmin users approve "$A" --scope "$key" --no-deliver >"$work/out/approve_a.json" || fail "approve anna"
python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); assert o["outcome"] == "changed" and o["batch"] > 0, o' \
    "$work/out/approve_a.json" || fail "the decision and its batch"
[ "$(sql "SELECT status FROM bot_user_access WHERE telegram_id = $A AND bot_key = '$key'")" = 1 ] || fail "the bot's row approved"
[ "$(sql "SELECT status FROM users WHERE telegram_id = $A")" = 0 ] || fail "the global row stays waiting"
wait_count anna "$welcome_a" 1
[ "$(count_from_bot anna "$welcome_a" accettata)" = bold ] || fail "accettata is bold"

# Dario is banned meanwhile: the decision on the row as it was shown writes and sends nothing.
"$qvctl" botdb users ban "$D" on >/dev/null || fail "ban dario"
logs=$(sql "SELECT COUNT(*) FROM log_user")
if "$qvctl" botadmin users approve "$D" --seen 0,0,1 --no-deliver >"$work/out/stale.out" 2>"$work/out/stale.err"; then
    fail "a stale decision succeeded"
fi
grep -qF "L'utente è cambiato nel frattempo: lista aggiornata." "$work/out/stale.err" || fail "the stale text"
[ "$(sql "SELECT COUNT(*) FROM log_user")" = "$logs" ] || fail "nothing logged"
[ "$(sql "SELECT COUNT(*) FROM bot_outbox WHERE user_id = $D")" = 0 ] || fail "nothing queued for dario"

# Unbanned and approved while his send lands but never answers: the run is killed mid-delivery.
"$qvctl" botdb users ban "$D" off >/dev/null || fail "unban dario"
"$tgsim" faults add --peer @dario --method messages.sendMessage --action landed_then:stall >/dev/null || fail "the fault"
"$qvctl" botadmin users approve "$D" --no-deliver >/dev/null || fail "approve dario"
for _ in $(seq 150); do [ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sending ] && break; sleep 0.1; done
[ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sending ] || fail "dario's entry is being sent"
wait_count dario "$welcome_d" 1
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
"$tgsim" faults clear >/dev/null
start_run
for _ in $(seq 150); do [ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sent ] && break; sleep 0.1; done
[ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sent ] || fail "the new run ends dario's entry sent"
sleep 1
[ "$(count_from_bot dario "$welcome_d")" = 1 ] || fail "dario has the welcome once"
stop_run

# No bot runs: the message waits for the next run.
"$qvctl" botadmin users remove "$A" --scope "$key" --no-deliver >/dev/null || fail "remove anna"
[ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $A ORDER BY id DESC LIMIT 1")" = pending ] || fail "queued"
start_run
wait_count anna "⚠️ @anna, sei stato rimosso" 1

# Premium for three months: the expiry, one notice, and elena told in her chat.
"$qvctl" --json botadmin users role "$C" 2 --months 3 --no-deliver >"$work/out/role.json" || fail "carla Premium"
expected=$(python3 - <<'PY'
import calendar, datetime
t = datetime.date.today()
i = t.month - 1 + 3
y, m = t.year + i // 12, i % 12 + 1
print(f"{y:04}-{m:02}-{min(t.day, calendar.monthrange(y, m)[1]):02}T23:59:59")
PY
)
[ "$(sql "SELECT premium_expires_at FROM users WHERE telegram_id = $C")" = "$expected" ] || fail "the expiry"
[ "$(sql "SELECT COUNT(*) FROM admin_notifications WHERE kind = 'premium'")" = 1 ] || fail "one premium notice"
wait_count elena "⭐ Utente diventato Premium" 1
stop_run

# The counters agree with the file; the search takes its text literally.
"$qvctl" --json botadmin stats >"$work/out/stats.json" || fail "stats"
banned=$(sql "SELECT COUNT(*) FROM users WHERE COALESCE(banned, 0) = 1")
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["banned"] == int(sys.argv[2]), s' \
    "$work/out/stats.json" "$banned" || fail "stats agrees"
"$qvctl" --json botadmin users list registered --search @car >"$work/out/car.json" || fail "search @car"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["rows"]; assert [x["username"] for x in r] == ["carla"], r' \
    "$work/out/car.json" || fail "@car finds carla"
"$qvctl" --json botadmin users list registered --search 'c%' >"$work/out/cpct.json" || fail "search c%"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["rows"] == []' "$work/out/cpct.json" || fail "c% finds nobody"

"$qvctl" --json botadmin outbox >"$work/out/outbox.json" || fail "outbox"
python3 -c 'import json, sys; e = json.load(open(sys.argv[1]))["entries"]; assert e and all(x["status"] == "sent" for x in e), e' \
    "$work/out/outbox.json" || fail "every entry sent"

"$qvctl" botadmin users reset --yes >"$work/out/reset.out" || fail "reset"
grep -qxF "Reset completato." "$work/out/reset.out" || fail "the reset's first line"
grep -qxF "Admin mantenuto: $E" "$work/out/reset.out" || fail "elena kept"
[ "$(sql "SELECT group_concat(telegram_id) FROM users")" = "$E" ] || fail "elena alone"
echo "1 passed, 0 failed"
