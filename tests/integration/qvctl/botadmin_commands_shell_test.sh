#!/usr/bin/env bash
# Writing the bot's commands from a shell while the bot runs: a command with a photo copied into the bot's
# folder and a text button, two writers racing (some killed on the way) while a user talks to the bot, and
# a hand-edited record whose media lies outside the bot's folders.
# Usage: botadmin_commands_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
"$tgsim" init --api-id 12345 --api-hash 0123456789abcdef0123456789abcdef >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir" "$work/in"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "public"}, open(sys.argv[1], "w"))
PY
# A small real PNG, outside the data root.
python3 - "$work/in/poster.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
raw = b"".join(b"\x00" + b"\xe0\x80\x20" * 16 for _ in range(16))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY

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
anna_id=$("$tgsim" --json user show @anna | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
# The newest message id in anna's chat with the bot (0 for none).
last_id() {
    "$tgsim" --json messages @qv_main_bot --as @anna --limit 1 |
        python3 -c 'import json, sys; m = json.load(sys.stdin)["messages"]; print(m[0]["id"] if m else 0)'
}
# The bot's messages to anna after message AFTER (oldest first) into FILE, once there are at least N.
bot_after() {
    local after=$1 n=$2 file=$3
    for _ in $(seq 300); do
        "$tgsim" --json messages @qv_main_bot --as @anna --limit 100 >"$file.raw"
        if python3 - "$file.raw" "$anna_id" "$n" "$file" "$after" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2]) and m["id"] > int(sys.argv[5])]
json.dump(bot, open(sys.argv[4], "w"))
sys.exit(0 if len(bot) >= int(sys.argv[3]) else 1)
PY
        sleep 0.1
    done
    fail "fewer than $n messages from the bot after $after"
}

start_run
"$qvctl" botadmin commands add --trigger promo --response '**Offerta** del giorno' \
    --media "$work/in/poster.png" --button 'Orari|text|Lun-Ven 9-18|🕘' >"$work/out/add.out" 2>"$work/out/add.err" \
    || fail "commands add"
grep -qF "Comandi salvati correttamente." "$work/out/add.out" || fail "the save's answer"
[ "$(stat -c %a "$QUIVERLY_ROOT/plugin/bot/media/poster.png")" = 600 ] || fail "the copy is owner-only"
cmp -s "$work/in/poster.png" "$QUIVERLY_ROOT/plugin/bot/media/poster.png" || fail "the copy holds the file"

mark=$(last_id)
"$tgsim" post text @qv_main_bot /promo --as @anna >/dev/null
bot_after "$mark" 1 "$work/out/promo.json"
promo_id=$(python3 - "$work/out/promo.json" <<'PY'
import json, sys
promo = json.load(open(sys.argv[1]))[-1]
# One photo, in Telegram's own sizes of the 16 x 16 picture (never enlarged).
assert promo["media"] and promo["media"]["type"] == "photo", promo
assert max((s["w"], s["h"]) for s in promo["media"]["sizes"]) == (16, 16), promo
assert promo["text"].startswith("Offerta del giorno"), promo
assert any(e["type"] == "bold" and e["offset"] == 0 and e["length"] == 7 for e in promo["entities"]), promo
labels = [b["text"] for row in promo["buttons"]["inline"] for b in row]
assert labels[0] == "🕘 Orari", labels
assert len(labels) > 1, labels  # the menu's buttons follow
print(promo["id"])
PY
) || fail "anna's /promo"
mark=$(last_id)
"$tgsim" --json press @qv_main_bot "$promo_id" --button 1,1 --as @anna >/dev/null
bot_after "$mark" 1 "$work/out/orari.json"
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))[-1]; assert m["text"].startswith("Lun-Ven 9-18"), m' \
    "$work/out/orari.json" || fail "Orari answers"

# The editor's state: loaded here, another writer adds /orari meanwhile, then this state's edited /promo is
# saved. Both stay, and the bot answers both.
"$qvctl" botadmin commands load --out "$work/state.json" >/dev/null || fail "commands load"
[ "$(stat -c %a "$work/state.json")" = 600 ] || fail "the state file is owner-only"
"$qvctl" botadmin commands add --trigger orari --response 'Aperti Lun-Ven' >/dev/null || fail "the other writer"
python3 - "$work/state.json" "$work/table.json" <<'PY'
import json, sys
table = json.load(open(sys.argv[1]))["table"]
for record in table:
    if record["trigger"].lstrip("/").lower() == "promo":
        record["response"] = "**Offerta** della settimana"
json.dump(table, open(sys.argv[2], "w"))
PY
"$qvctl" --json botadmin commands save --state "$work/state.json" --table "$work/table.json"     >"$work/out/state_save.out" 2>"$work/out/state_save.err" || fail "commands save --state"
python3 - "$work/out/state_save.out" "$bot_dir/commands.json" <<'PY' || fail "both changes kept"
import json, sys
out = json.load(open(sys.argv[1]))
assert out["saved"] is True and out["from_elsewhere"] >= 1 and out["warnings"] == [], out
by = {c["trigger"].lstrip("/").lower(): c for c in json.load(open(sys.argv[2]))["commands"]}
assert by["orari"]["response"] == "Aperti Lun-Ven", by.get("orari")
assert by["promo"]["response"] == "**Offerta** della settimana", by["promo"]
PY
for t in orari promo; do
    mark=$(last_id)
    "$tgsim" post text @qv_main_bot "/$t" --as @anna >/dev/null
    bot_after "$mark" 1 "$work/out/state_$t.json"
done
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))[-1]; assert m["text"].startswith("Aperti Lun-Ven"), m' \
    "$work/out/state_orari.json" || fail "/orari answers"
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))[-1]; assert m["text"].startswith("Offerta della settimana"), m' \
    "$work/out/state_promo.json" || fail "the edited /promo answers"

# A truncated commands.json: the bot serves its system commands and never rewrites the owner's bytes.
cp "$bot_dir/commands.json" "$work/commands.good"
head -c 60 "$work/commands.good" >"$work/commands.truncated"
cp "$work/commands.truncated" "$bot_dir/commands.json"
mark=$(last_id)
"$tgsim" post text @qv_main_bot /start --as @anna >/dev/null
bot_after "$mark" 1 "$work/out/start_truncated.json"
sleep 1
cmp -s "$bot_dir/commands.json" "$work/commands.truncated" || fail "the truncated bytes stay"
if "$qvctl" botadmin commands save >"$work/out/save_truncated.out" 2>&1; then fail "a save replaced it unasked"; fi
cmp -s "$bot_dir/commands.json" "$work/commands.truncated" || fail "the truncated bytes stay after a refused save"
cp "$work/commands.good" "$bot_dir/commands.json"

# Two writers race, a few of them killed, while anna keeps asking for /promo and a reader parses the file.
writer() {
    local prefix=$1
    for i in $(seq 1 20); do
        "$qvctl" botadmin commands add --trigger "/$prefix$i" --response "risposta $prefix$i" \
            >>"$work/out/writer_$prefix.out" 2>>"$work/out/writer_$prefix.err" &
        local p=$!
        if [ $((i % 7)) -eq 3 ]; then
            sleep 0.$((RANDOM % 5 + 1))
            kill -9 "$p" 2>/dev/null || true
        fi
        if wait "$p"; then echo "/$prefix$i" >>"$work/out/ok_$prefix"; fi
    done
}
reader() {
    while [ ! -e "$work/stop_reader" ]; do
        python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert isinstance(d["commands"], list)' \
            "$bot_dir/commands.json" || { echo broken >"$work/out/reader.fault"; return; }
        sleep 0.05
    done
}
asker() {
    while [ ! -e "$work/stop_reader" ]; do
        "$tgsim" post text @qv_main_bot /promo --as @anna >/dev/null
        sleep 1
    done
}
writer a & wa=$!
writer b & wb=$!
reader & rd=$!
asker & ak=$!
pids+=("$wa" "$wb" "$rd" "$ak")
wait "$wa"
wait "$wb"
touch "$work/stop_reader"
wait "$rd"
wait "$ak"
[ ! -e "$work/out/reader.fault" ] || fail "the file always parses"
python3 - "$bot_dir/commands.json" "$work/out/ok_a" "$work/out/ok_b" <<'PY' || fail "every add that exited 0 is kept"
import json, sys
triggers = [c["trigger"] for c in json.load(open(sys.argv[1]))["commands"]]
system = ["/start", "/file", "/lista", "/preferiti", "/continua", "/login", "/premium", "/profilo", "/help",
          "/stat", "/admin", "/app", "/quiverly"]
assert triggers[:13] == system, triggers[:13]
custom = triggers[13:]
assert custom == sorted(custom, key=str.lower), custom
ok = [line.strip() for f in sys.argv[2:] for line in open(f)]
missing = [t for t in ok if t not in custom]
assert not missing, missing
assert "/a20" in ok and "/b20" in ok, ok
PY
sleep 2 # the last /promo answers land first
for t in a20 b20; do
    mark=$(last_id)
    "$tgsim" post text @qv_main_bot "/$t" --as @anna >/dev/null
    bot_after "$mark" 1 "$work/out/$t.json"
    python3 - "$work/out/$t.json" "$t" <<'PY' || fail "/$t answers"
import json, sys
texts = [m["text"] for m in json.load(open(sys.argv[1]))]
assert any(t.startswith("risposta " + sys.argv[2]) for t in texts), texts[-3:]
PY
done

# A record whose media is /etc/passwd, written by hand: the save names it, the bot answers with text only.
python3 - "$bot_dir/commands.json" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
doc["commands"].append({"trigger": "/pw", "response": "solo testo", "media": "/etc/passwd"})
json.dump(doc, open(sys.argv[1] + ".tmp", "w"))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
"$qvctl" botadmin commands save >"$work/out/save.out" 2>"$work/out/save.err" || fail "commands save"
grep -qF "Media fuori dalle cartelle del bot: il bot non lo invierà: /etc/passwd" "$work/out/save.out" \
    || fail "the save names the media outside the bot's folders"
mark=$(last_id)
"$tgsim" post text @qv_main_bot /pw --as @anna >/dev/null
bot_after "$mark" 1 "$work/out/pw.json"
python3 - "$work/out/pw.json" <<'PY' || fail "/pw answers with text and no file"
import json, sys
bot = json.load(open(sys.argv[1]))
last = bot[-1]
assert last["text"].startswith("solo testo") and last["media"] is None, last
PY
"$tgsim" --json messages @qv_main_bot --as @anna --limit 100 >"$work/out/all.json"
python3 - "$work/out/all.json" <<'PY' || fail "no file ever reached the chat"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
assert not any(m["media"] and m["media"].get("name") == "passwd" for m in msgs), "the file reached the chat"
assert all(m["media"] is None or m["media"]["type"] == "photo" for m in msgs), "a file of elsewhere"
PY
stop_run
echo "botadmin commands: ok"
