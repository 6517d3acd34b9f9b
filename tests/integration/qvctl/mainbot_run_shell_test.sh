#!/usr/bin/env bash
# The end-user bot run from a shell as the application runs it: deaf to groups, texts from the desktop with
# their reasons, a killed run that comes back on the same authorisation, and a session whose meta file no
# longer matches the token reset before the sign-in.
# Usage: mainbot_run_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
"$tgsim" channel add --owner @anna --title Gruppo --username annagroup --megagroup >/dev/null
"$tgsim" member add @annagroup @qv_main_bot >/dev/null
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
A=$(id_of @anna)
C=$(id_of @carla)
keys() { "$tgsim" --json session list @qv_main_bot | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'; }

mkdir -p "$QUIVERLY_ROOT/plugin/bot"
python3 - "$QUIVERLY_ROOT/plugin/bot/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "Quiverly Bot"}, open(sys.argv[1], "w"))
PY

run_pid=
# Starts `mainbot run` reading the FIFO in/ (kept open on fd 3) into out/run<N>.out and .err.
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

# Waits up to 20 s for a line of FILE holding TEXT.
wait_for() {
    for _ in $(seq 200); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Sends one command and waits for its answer (the N-th "command" line of the run's output).
ask() {
    local n=$1 count=$2
    shift 2
    echo "$*" >&3
    for _ in $(seq 400); do
        [ "$(grep -c '"command"' "$work/out/run$n.out" || true)" -ge "$count" ] && return 0
        sleep 0.1
    done
    fail "no answer to: $*"
}

answer() { grep '"command"' "$work/out/run$1.out" | sed -n "$2p"; }

texts_of() { "$tgsim" --json messages @qv_main_bot --as "$1" --limit 20; }

start_run 1
# A command in a supergroup where the bot is a member reaches no handler.
"$tgsim" post text @annagroup /start --as @anna >/dev/null
wait_for "$work/out/run1.err" "core.firewall: comando canale/gruppo bloccato" || fail "the firewall logs the group command"
"$tgsim" --json messages @annagroup --as @anna --limit 10 >"$work/out/group.out"
python3 - "$work/out/group.out" "$(id_of @qv_main_bot)" <<'PY' || fail "the group has no message from the bot"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
assert any(m["text"] == "/start" for m in msgs), msgs
assert all(m["sender"] != int(sys.argv[2]) for m in msgs), msgs
PY

"$tgsim" post text @qv_main_bot /start --as @anna >/dev/null
"$tgsim" post text @qv_main_bot /start --as @carla >/dev/null
sleep 0.5
ask 1 1 "send $A Ciao dal desktop"
answer 1 1 | python3 -c 'import json, sys; a = json.load(sys.stdin); assert a == {"command": "send", "sent": True, "reason": ""}, a' \
    || fail "the desktop's text is sent"
texts_of @anna >"$work/out/anna.out"
python3 - "$work/out/anna.out" <<'PY' || fail "anna's chat shows the signed text"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
# The bot also answers the /start above: the desktop's text is one of the chat's messages.
want = "Ciao dal desktop\n\n🤖 Quiverly Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot"
assert sum(1 for m in msgs if m["text"] == want) == 1, msgs
PY
ask 1 2 "send -5 x"
answer 1 2 | python3 -c 'import json, sys; a = json.load(sys.stdin); assert a["sent"] is False and a["reason"] == "Chat non privata", a' \
    || fail "a group id is refused"
"$tgsim" block --as @carla @qv_main_bot >/dev/null
ask 1 3 "send $C x"
answer 1 3 | python3 -c 'import json, sys; a = json.load(sys.stdin); assert a["sent"] is False and a["reason"] == "Utente ha bloccato il bot", a' \
    || fail "a user who blocked the bot"
ask 1 4 "status"
answer 1 4 | python3 -c 'import json, sys; a = json.load(sys.stdin); assert a["state"] == "ready" and a["username"] == "qv_main_bot" and a["running"], a' \
    || fail "the status"

# Killed hard after a send: the next run signs in on the same authorisation, no reset, no second text.
ask 1 5 "send $A Uno"
before=$(keys)
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
start_run 2
[ "$(keys)" = "$before" ] || fail "no new authorisation after the kill"
if grep -q "reset" "$work/out/run2.err"; then fail "no reset after the kill"; fi
texts_of @anna >"$work/out/anna2.out"
python3 - "$work/out/anna2.out" <<'PY' || fail "Uno once"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
assert sum(1 for m in msgs if m["text"].startswith("Uno\n")) == 1, msgs
PY
meta="$QUIVERLY_ROOT/bot_session.session.meta.json"
[ "$(stat -c %a "$meta")" = 600 ] || fail "the meta file is 0600"
python3 - "$meta" "$token" <<'PY' || fail "the meta file holds the token's signature"
import hashlib, json, sys
meta = json.load(open(sys.argv[1]))
assert meta == {"token_sig": hashlib.sha1(sys.argv[2].strip().encode()).hexdigest()[:12]}, meta
PY
echo stop >&3
wait "$run_pid" || fail "run 2 exits 0 once stopped"
exec 3>&-
grep -q '"state":"stopped"' "$work/out/run2.out" || fail "run 2 says stopped"

# A meta file of another token: the session is logged out and made anew.
echo '{"token_sig": "000000000000"}' >"$meta"
before=$(keys)
start_run 3
grep -q "core: meta token assente/diversa: reset" "$work/out/run3.err" || fail "the reset is logged"
"$tgsim" --json session list @qv_main_bot >"$work/out/sessions.out"
python3 - "$work/out/sessions.out" "$before" <<'PY' || fail "a new authorisation"
import json, sys
sessions = json.load(open(sys.argv[1]))
assert len(sessions) > int(sys.argv[2]), sessions
PY
kill -TERM "$run_pid"
wait "$run_pid" || fail "SIGTERM stops the run with 0"
exec 3>&-
echo "mainbot run shell test: ok"
