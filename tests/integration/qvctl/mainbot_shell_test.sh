#!/usr/bin/env bash
# The end-user bot's configuration view and its send queue from a shell: a flood in one chat holds only
# that chat, every message is signed, Markdown arrives as entities, a block ends a call at once.
# Usage: mainbot_shell_test.sh QVCTL QV_TGSIM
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
for who in @anna @carla; do "$tgsim" post text @qv_main_bot /start --as "$who" >/dev/null; done
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
A=$(id_of @anna)
C=$(id_of @carla)

mkdir -p "$QUIVERLY_ROOT/plugin/bot"
python3 - "$QUIVERLY_ROOT/plugin/bot/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "Quiverly Bot", "allow_registration": "false", "mode": "Public",
           "tmdb_match_threshold": 30}, open(sys.argv[1], "w"))
PY

"$qvctl" --json mainbot config >"$work/out/config.out" 2>"$work/out/config.err" || fail "mainbot config"
python3 - "$work/out/config.out" "$token" <<'PY' || fail "the normalised view"
import json, sys
view = json.load(open(sys.argv[1]))
assert view["usable"] is True, view
assert view["allow_registration"] is False, view
assert view["mode"] == "private", view
assert view["tmdb_match_threshold"] == 50, view
assert sys.argv[2] not in json.dumps(view), "the token is shown masked"
PY

# The bot meets its users by name once; its session remembers them by id afterwards.
"$qvctl" mainbot queue --to @anna,@carla --text primo >"$work/out/first.out" 2>"$work/out/first.err" \
    || fail "mainbot queue by name"

"$tgsim" faults add --method messages.sendMessage --peer @anna --action flood:20 --times 1 >/dev/null
"$qvctl" mainbot queue --to "$A,$C" --text Ciao --count 3 >"$work/out/queue.out" 2>"$work/out/queue.err" \
    || fail "mainbot queue"
python3 - "$work/out/queue.out" "$A" "$C" <<'PY' || fail "one chat's flood held only that chat"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
anna, carla = int(sys.argv[2]), int(sys.argv[3])
mine = lambda chat: [l for l in lines if l["chat"] == chat]
assert len(mine(carla)) == 3 and all("message_id" in l and l["ms"] < 10000 for l in mine(carla)), lines
assert len(mine(anna)) == 3 and all("message_id" in l and l["ms"] > 20000 for l in mine(anna)), lines
assert [l["n"] for l in mine(anna)] == [1, 2, 3], lines
assert [l["message_id"] for l in mine(anna)] == sorted(l["message_id"] for l in mine(anna)), lines
PY
grep -q "FloodWait in chat $A: attendo 20s" "$work/out/queue.err" || fail "the flood wait is logged"
for who in @anna @carla; do
    "$tgsim" --json messages @qv_main_bot --as "$who" --limit 3 >"$work/out/msgs.out"
    python3 - "$work/out/msgs.out" <<'PY' || fail "signed texts for $who"
import json, sys
msgs = json.load(open(sys.argv[1]))["messages"]
assert len(msgs) == 3, msgs
for m in msgs:
    assert m["text"].startswith("Ciao\n\n"), m
    assert m["text"].endswith("🤖 Quiverly Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot"), m
PY
done

"$qvctl" mainbot queue --to "$A" --text '**Ciao** @qv_main_bot' --markdown >"$work/out/md.out" 2>"$work/out/md.err" \
    || fail "mainbot queue --markdown"
"$tgsim" --json messages @qv_main_bot --as @anna --limit 1 >"$work/out/md_msg.out"
python3 - "$work/out/md_msg.out" <<'PY' || fail "one bold entity, the username unbroken"
import json, sys
m = json.load(open(sys.argv[1]))["messages"][0]
assert m["text"].startswith("Ciao @qv_main_bot\n\n"), m
assert m["entities"] == [{"length": 4, "offset": 0, "type": "bold"}], m
PY

"$tgsim" block --as @carla @qv_main_bot >/dev/null
"$qvctl" mainbot queue --to "$C" --text x >"$work/out/blocked.out" 2>"$work/out/blocked.err" || fail "mainbot queue blocked"
python3 - "$work/out/blocked.out" <<'PY' || fail "a blocked bot ends at the first attempt"
import json, sys
line = json.loads(open(sys.argv[1]).read())
assert line["error"] == "Utente ha bloccato il bot" and line["attempts"] == 1, line
PY

# Rich cards and drafts: skipped while Telegram lacks them, shown once it has them.
"$qvctl" --json mainbot rich --to "$A" --html '<b>Scheda</b>' --button 'Chiudi=close' >"$work/out/rich0.out" 2>/dev/null \
    || fail "mainbot rich"
grep -q '"sent":false' "$work/out/rich0.out" || fail "no rich card without the method"
"$tgsim" botapi features --drafts on --rich on >/dev/null
"$qvctl" --json mainbot rich --to "$A" --html '<b>Scheda</b>' --button 'Chiudi=close' >"$work/out/rich.out" 2>/dev/null \
    || fail "mainbot rich on"
grep -q '"sent":true' "$work/out/rich.out" || fail "a rich card once the method is there"
"$qvctl" --json mainbot draft --to "$A" --text 'Sto preparando' >"$work/out/draft.out" 2>/dev/null || fail "mainbot draft"
grep -q '"shown":true' "$work/out/draft.out" || fail "a draft once the method is there"
echo ok
