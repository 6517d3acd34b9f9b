#!/usr/bin/env bash
# The end-user bot's deliveries from a shell: `qvctl mainbot run` with the account logged in through qvctl,
# channel "Archivio" (the bot its admin) and "Nascosto" (the bot not in it), an index with Film monitored and
# "Privata" not. A stable-source request of the TV app, a file outside the monitored libraries refused, a
# channel the bot cannot see opened through the account, and a kill -9 while a forward waits 4 s: after a
# new run, no file is in the chat twice and nothing earlier is delivered again.
# Usage: mainbot_delivery_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
archive=$("$tgsim" channel add --owner "$owner" --title Archivio)
hidden=$("$tgsim" channel add --owner "$owner" --title Nascosto)
"$tgsim" admin set "$archive" @qv_main_bot --rights post,edit,delete >/dev/null
bare() { echo "${1#-100}"; }

# A document posted to a channel and indexed in a folder: its message id.
fm init init || fail "fm init"
film=$(fm film mkdir --parent 0000000000 Film && cat "$work/out/film.out")
private=$(fm private mkdir --parent 0000000000 Privata && cat "$work/out/private.out")
stored() { # CHANNEL FOLDER NAME
    echo "bytes of $3" >"$work/$3"
    local id
    id=$("$tgsim" --json post file "$1" "$work/$3" --as "$owner" --document --name "$3" --caption src |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       VALUES ('$id', '$(bare "$1")', 1, '$3', '2024', '', '$2', 'file', '.mkv', 'active')"
    echo "$id"
}
matrix=$(stored "$archive" "$film" "Matrix.1999.mkv")
heat=$(stored "$archive" "$film" "Heat.1995.mkv")
secret=$(stored "$archive" "$private" "Privato.mkv")
blade=$(stored "$hidden" "$film" "Blade.Runner.1982.mkv")
timeout 60 "$qvctl" botdb tree add "$film" --name Film --type Film >"$work/out/tree.out" 2>&1 || fail "tree add Film"

bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "public", "daily_download_limit_enabled": True, "daily_download_limit": 3,
           "anti_spam": {"user_max_hits": 1000}}, open(sys.argv[1], "w"))
PY
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
anna=$(id_of @anna)
carla=$(id_of @carla)
timeout 60 "$qvctl" botdb init >"$work/out/init.out" 2>&1 || fail "botdb init"
sqlite3 "$bot_dir/bot_manager.db" "INSERT OR REPLACE INTO users (telegram_id, status, banned, role, request_date)
    VALUES ($anna, 1, 0, 1, 't'), ($carla, 1, 0, 2, 't')"
login_account "$owner"

run_pid=
start_run() {
    rm -f "$work/in"
    mkfifo "$work/in"
    "$qvctl" mainbot run <"$work/in" >"$work/out/run$1.out" 2>"$work/out/run$1.err" &
    run_pid=$!
    pids+=("$run_pid")
    exec 3>"$work/in"
    for _ in $(seq 600); do
        grep -qF '"state":"ready"' "$work/out/run$1.out" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "run $1 reaches ready"
}
chat_until() { # AS FILE PYTHON-over-bot (the bot's messages, oldest first; docs: its documents)
    local as=$1 file=$2 cond=$3 me
    me=$(id_of "$as")
    for _ in $(seq 1200); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 100 >"$file.raw"
        if python3 - "$file.raw" "$me" "$file" "$cond" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2])]
docs = [m for m in bot if (m.get("media") or {}).get("type") == "document"]
json.dump({"bot": bot, "docs": docs}, open(sys.argv[3], "w"))
sys.exit(0 if eval(sys.argv[4]) else 1)
PY
        sleep 0.1
    done
    fail "$as: the chat never satisfied $cond"
}
names_of() { python3 -c 'import json, sys; print(sorted(m["media"].get("name", "") for m in json.load(open(sys.argv[1]))["docs"]))' "$1"; }
gone="Errore invio file: riferimento Telegram non più presente nel catalogo Quiverly."

start_run 1
# anna (role 1): the TV app's stable source, one document with marker and signature, one unit counted.
"$tgsim" post text @qv_main_bot "/start qvsrc:$(bare "$archive"):$matrix" --as @anna >/dev/null
chat_until @anna "$work/out/anna1.json" 'len(docs) == 1'
python3 - "$work/out/anna1.json" <<'PY' || fail "anna's document"
import json, sys
d = json.load(open(sys.argv[1]))["docs"][0]
assert d["text"].startswith("Matrix.1999.mkv\n\nQVLIB:0:1:1\n\n🤖"), d["text"]
PY
for _ in $(seq 100); do
    timeout 60 "$qvctl" mainbot quota "$anna" >"$work/out/quota.out" 2>&1 || fail "mainbot quota"
    grep -q '"used":1' "$work/out/quota.out" && break
    sleep 0.1
done
grep -q '"used":1' "$work/out/quota.out" || fail "anna's unit: $(cat "$work/out/quota.out")"

# carla (role 2): a file outside the monitored libraries is refused whole.
"$tgsim" post text @qv_main_bot "/get qvsrc:$(bare "$archive"):$secret" --as @carla >/dev/null
chat_until @carla "$work/out/carla1.json" "any(m['text'].startswith('$gone') for m in bot)"
[ "$(names_of "$work/out/carla1.json")" = "[]" ] || fail "carla got a document outside the libraries"

# A monitored file of "Nascosto": the account makes the bot its admin, then the document arrives.
"$tgsim" post text @qv_main_bot "/file qvsrc:$(bare "$hidden"):$blade" --as @carla >/dev/null
chat_until @carla "$work/out/carla2.json" 'len(docs) == 1'
[ "$(names_of "$work/out/carla2.json")" = "['Blade.Runner.1982.mkv']" ] || fail "carla's Nascosto file"
"$tgsim" --json admin list "$hidden" >"$work/out/members.out" 2>&1 || fail "admin list"
grep -q qv_main_bot "$work/out/members.out" || fail "the bot is no member of Nascosto"

# The bot's next forward waits 4 s; the run is killed meanwhile. The new run delivers nothing again.
"$tgsim" faults add --account @qv_main_bot --method messages.forwardMessages --action delay:4000 --times 1 \
    >"$work/out/fault.out" 2>&1 || fail "faults add"
"$tgsim" post text @qv_main_bot "/file qvsrc:$(bare "$archive"):$heat" --as @carla >/dev/null
sleep 2
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
sleep 8 # longer than the delay: whatever the killed forward or the new run makes is in the chat now
chat_until @carla "$work/out/carla3.json" 'True'
python3 - "$work/out/carla3.json" <<'PY' || fail "carla's chat after the kill: $(names_of "$work/out/carla3.json")"
import collections, json, sys
names = collections.Counter(m["media"].get("name", "") for m in json.load(open(sys.argv[1]))["docs"])
assert names["Blade.Runner.1982.mkv"] == 1, names
assert names["Heat.1995.mkv"] <= 1, names
assert set(names) <= {"Blade.Runner.1982.mkv", "Heat.1995.mkv"}, names
PY
chat_until @anna "$work/out/anna2.json" 'True'
[ "$(names_of "$work/out/anna2.json")" = "['Matrix.1999.mkv']" ] || fail "anna's chat after the kill"
echo stop >&3
wait "$run_pid" 2>/dev/null || true
exec 3>&-
echo "mainbot delivery shell test passed"
