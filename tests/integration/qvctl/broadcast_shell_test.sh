#!/usr/bin/env bash
# A broadcast from a shell while no window runs: another process's start refused while it runs, killed
# with kill -9 once a send landed unanswered and resumed (each target once, formatted), a second one paced
# by the queue, a third cancelled by SIGTERM after its first line, and a direct message to a user who
# blocked the bot.
# Usage: broadcast_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
"$tgsim" init --api-id 12345 --api-hash 0123456789abcdef0123456789abcdef >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
# Six of roles 1 and 2, a moderator, a banned user and a pending one.
users=(anna bruno carla dario elena fabio gino ivano luca)
n=10
for u in "${users[@]}"; do
    "$tgsim" user add --phone "+3900000000$n" --first "${u^}" --username "$u" >/dev/null
    n=$((n + 1))
done
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
key=$(printf %s "$token" | sha1sum | cut -c1-40)
bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "public", "anti_spam": {"global_msgs_per_sec": 1}},
          open(sys.argv[1], "w"))
PY
id_of() { "$tgsim" --json user show "@$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
"$qvctl" botdb init >/dev/null || fail "botdb init"
db=$(python3 -c 'import glob, sys; print((glob.glob(sys.argv[1] + "/**/bot_manager.db", recursive=True) + [""])[0])' "$QUIVERLY_ROOT")
[ -n "$db" ] || fail "the bot database exists"
sql() { python3 -c 'import sqlite3, sys; print("|".join(str(v) for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]) for v in r))' "$db" "$1"; }
role=(1 2 1 2 1 2 3 1 1)
for i in "${!users[@]}"; do
    u=${users[$i]}
    id=$(id_of "$u")
    "$qvctl" botdb users request "$id" --bot "$key" --first "${u^}" --username "$u" >/dev/null || fail "$u known"
    [ "$u" = luca ] && continue # pending
    "$qvctl" botdb users role "$id" "${role[$i]}" >/dev/null || fail "$u approved"
done
"$qvctl" botdb users ban "$(id_of ivano)" on >/dev/null || fail "ivano banned"
six=(anna bruno carla dario elena fabio)
others=(gino ivano luca)

# Every user has started the bot (it writes only to those who wrote to it): a run answers their /start.
rm -f "$work/fifo"; mkfifo "$work/fifo"
"$qvctl" mainbot run <"$work/fifo" >"$work/out/run.out" 2>"$work/out/run.err" &
run_pid=$!; pids+=("$run_pid"); exec 3>"$work/fifo"
for _ in $(seq 300); do grep -qF '"state":"ready"' "$work/out/run.out" 2>/dev/null && break; sleep 0.1; done
for u in "${users[@]}"; do "$tgsim" post text @qv_main_bot /start --as "@$u" >/dev/null; done
for u in "${users[@]}"; do
    for _ in $(seq 300); do
        [ "$("$tgsim" --json messages @qv_main_bot --as "@$u" --limit 5 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["messages"]))')" -ge 2 ] && break
        sleep 0.1
    done
done
echo stop >&3; wait "$run_pid" 2>/dev/null || true; exec 3>&-

# USER TEXT: how many of the bot's messages begin with TEXT, and "bold" when each shows "Avviso" bold.
received() {
    "$tgsim" --json messages @qv_main_bot --as "@$1" --limit 100 >"$work/out/msgs.json"
    python3 - "$work/out/msgs.json" "$2" <<'PY'
import json, sys
msgs = [m for m in json.load(open(sys.argv[1]))["messages"] if m["text"].startswith(sys.argv[2])]
bold = all(any(e["type"] == "bold" and e["offset"] == 0 for e in m["entities"]) for m in msgs)
print(len(msgs), "bold" if msgs and bold else "-")
PY
}

# The first broadcast: dario's send lands and is never answered; the process is killed there.
"$tgsim" faults add --peer @dario --method messages.sendMessage --action landed_then:stall >/dev/null || fail "the fault"
"$qvctl" --json botadmin broadcast start --roles 1,2 --text '**Avviso** di prova' >"$work/out/b1.out" 2>"$work/out/b1.err" &
b1=$!; pids+=("$b1")
D=$(id_of dario)
for _ in $(seq 600); do
    [ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sending ] && [ "$(received dario 'Avviso di prova')" = "1 bold" ] && break
    sleep 0.1
done
[ "$(sql "SELECT status FROM bot_outbox WHERE user_id = $D")" = sending ] || fail "dario's entry is being sent"
[ "$(received dario 'Avviso di prova')" = "1 bold" ] || fail "dario's message landed"
# Another process's start while this one runs is refused, and writes nothing.
if "$qvctl" --json botadmin broadcast start --roles 1,2 --text 'Doppio' >"$work/out/b1b.out" 2>"$work/out/b1b.err"; then
    fail "a second broadcast started while one runs"
fi
grep -qF "Un invio massivo è già in corso." "$work/out/b1b.err" || fail "the second start's reason ($(cat "$work/out/b1b.err"))"
[ "$(sql "SELECT COUNT(*) FROM bot_outbox_batches WHERE kind = 'broadcast'")" = 1 ] || fail "the refused start wrote no batch"
kill -0 "$b1" || fail "the first broadcast still runs"
kill -9 "$b1"; wait "$b1" 2>/dev/null || true
"$tgsim" faults clear >/dev/null
head -1 "$work/out/b1.out" | python3 -c 'import json,sys; o = json.load(sys.stdin); assert o["total"] == 6, o' || fail "six targets"
"$qvctl" --json botadmin broadcast resume >"$work/out/resume.out" 2>"$work/out/resume.err" || fail "resume"
tail -1 "$work/out/resume.out" | python3 -c 'import json,sys; o = json.load(sys.stdin); assert o == {"sent": 6, "failed": 0, "cancelled": False}, o' \
    || fail "the resumed broadcast ends with six sent"
sleep 1
for u in "${six[@]}"; do [ "$(received "$u" 'Avviso di prova')" = "1 bold" ] || fail "$u has the broadcast once, bold ($(received "$u" 'Avviso di prova'))"; done
for u in "${others[@]}"; do [ "$(received "$u" 'Avviso di prova')" = "0 -" ] || fail "$u has no broadcast"; done

# The second: one more each, paced by the queue (one a second).
"$qvctl" --json botadmin broadcast start --roles 1,2 --text 'Secondo avviso' >"$work/out/b2.out" 2>"$work/out/b2.err" || fail "second broadcast"
for u in "${six[@]}"; do [ "$(received "$u" 'Secondo avviso' | cut -d' ' -f1)" = 1 ] || fail "$u has the second once"; done
python3 - "$work" "$tgsim" "${six[@]}" <<'PY' || fail "the second broadcast's dates span at least 3 s"
import datetime, json, subprocess, sys
work, tgsim, users = sys.argv[1], sys.argv[2], sys.argv[3:]
dates = []
for u in users:
    out = subprocess.run([tgsim, "--json", "messages", "@qv_main_bot", "--as", "@" + u, "--limit", "100"],
                         capture_output=True, text=True, check=True).stdout
    for m in json.loads(out)["messages"]:
        if m["text"].startswith("Secondo avviso"):
            dates.append(datetime.datetime.fromisoformat(m["date"].replace("Z", "+00:00")))
assert len(dates) == 6 and (max(dates) - min(dates)).total_seconds() >= 3, dates
PY

# The third, sent SIGTERM after its first entry's line: the rest cancelled, nothing more arrives.
rm -f "$work/out/b3.out"
"$qvctl" --json botadmin broadcast start --roles 1,2 --text 'Terzo avviso' >"$work/out/b3.out" 2>"$work/out/b3.err" &
b3=$!; pids+=("$b3")
for _ in $(seq 300); do [ "$(wc -l <"$work/out/b3.out" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.05; done
kill -TERM "$b3"
wait "$b3" || fail "the cancelled broadcast exits 0"
batch=$(head -1 "$work/out/b3.out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["batch"])')
tail -1 "$work/out/b3.out" | python3 -c 'import json,sys; o = json.load(sys.stdin); assert o["cancelled"] is True, o' || fail "cancelled true"
"$qvctl" --json botadmin broadcast show "$batch" >"$work/out/show.json" || fail "show"
python3 - "$work/out/show.json" <<'PY' || fail "the rest is cancelled"
import json, sys
o = json.load(open(sys.argv[1]))
st = [e["status"] for e in o["entries"]]
assert o["state"] == "cancelled" and "cancelled" in st and all(s in ("sent", "cancelled") for s in st), o
PY
before=$(for u in "${six[@]}"; do received "$u" 'Terzo avviso' | cut -d' ' -f1; done | paste -sd+ | bc)
sleep 5
after=$(for u in "${six[@]}"; do received "$u" 'Terzo avviso' | cut -d' ' -f1; done | paste -sd+ | bc)
[ "$before" = "$after" ] || fail "nothing arrives after the cancel ($before then $after)"
sent=$(python3 -c 'import json,sys; print(sum(e["status"] == "sent" for e in json.load(open(sys.argv[1]))["entries"]))' "$work/out/show.json")
[ "$after" = "$sent" ] || fail "what arrived is what was sent ($after, $sent)"

# A direct message to a user who blocked the bot says why and exits 1.
"$tgsim" block @qv_main_bot --as @carla >/dev/null || fail "carla blocks the bot"
if "$qvctl" botadmin write "$(id_of carla)" x >"$work/out/write.out" 2>"$work/out/write.err"; then
    fail "a write to a user who blocked the bot succeeded"
fi
grep -qF "Utente ha bloccato il bot" "$work/out/write.err" || fail "the reason"
echo "1 passed, 0 failed"
