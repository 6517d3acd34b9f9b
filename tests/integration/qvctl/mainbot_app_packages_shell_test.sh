#!/usr/bin/env bash
# "Guarda su App" from a shell: `qvctl mainbot run` over Serie (Dark (2017): two seasons, five episodes, one
# in three parts) and Film; the access mode, the document and its caption, the cache hit, the quota
# pre-test, one episode's package, `mainbot package build|personalize|verify|copies`, and a kill -9 while a
# 40 000-file folder is being packaged.
# Usage: mainbot_app_packages_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
export QUIVERLY_STREAM_IDENTITY_SECRET="app packages shell test"
owner=+390000000001
bd() {
    local name=$1
    shift
    timeout 60 "$qvctl" botdb "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
pk() {
    local name=$1
    shift
    timeout 300 "$qvctl" --json mainbot package "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
mkdir_in() {
    fm "$1" mkdir --parent "$2" "$3" || fail "mkdir $3"
    cat "$work/out/$1.out"
}

fm init init || fail "fm init"
root=0000000000
film=$(mkdir_in film "$root" Film)
serie=$(mkdir_in serie "$root" Serie)
dark=$(mkdir_in dark "$serie" "Dark (2017)")
s1=$(mkdir_in s1 "$dark" "Stagione 1")
s2=$(mkdir_in s2 "$dark" "Stagione 2")
for p in 1 2 3; do file_row "10$p" "$s1" "Dark.S01E01.mkv.00$p" 1000; done
file_row 12 "$s1" Dark.S01E02.mkv 1000
file_row 13 "$s1" Dark.S01E03.mkv 1000
file_row 21 "$s2" Dark.S02E01.mkv 1000
file_row 22 "$s2" Dark.S02E02.mkv 1000
big=$(mkdir_in big "$serie" "Big Show (2020)")
bigs=$(mkdir_in bigs "$big" "Stagione 1")
python3 - "$db" "$bigs" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executemany("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status) "
               "VALUES (?, '-1001', 1000, ?, '2024', '', ?, 'file', '.mkv', 'active')",
               [(str(500000 + i), "Big.E%05d.mkv" % i, sys.argv[2]) for i in range(40000)])
db.commit()
PY
bd add1 tree add "$film" --name Film --type Film || fail "tree add Film"
bd add2 tree add "$serie" --name Serie --type Serie || fail "tree add Serie"

"$tgsim" init --api-id 12345 --api-hash 0123456789abcdef0123456789abcdef >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
packages="$bot_dir/app_packages"
mkdir -p "$bot_dir"
write_config() { # mode limit
    python3 - "$bot_dir/config.json" "$token" "$1" "$2" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "public", "app_package_access_mode": sys.argv[3],
           "daily_download_limit_enabled": int(sys.argv[4]) > 0, "daily_download_limit": int(sys.argv[4]),
           "anti_spam": {"user_max_hits": 1000}}, open(sys.argv[1], "w"))
PY
}
write_config premium 0
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
anna=$(id_of @anna)
carla=$(id_of @carla)
bd init init || fail "botdb init"
bdb="$bot_dir/bot_manager.db"
sqlite3 "$bdb" "INSERT OR REPLACE INTO users (telegram_id, status, banned, role, request_date) VALUES ($anna, 1, 0, 1, 't'), ($carla, 1, 0, 2, 't')"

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
    for _ in $(seq 600); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
chat_until() { # AS FILE PYTHON-over-bot (the bot's messages, oldest first)
    local as=$1 file=$2 cond=$3 me
    me=$(id_of "$as")
    for _ in $(seq 1200); do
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
press_data() { "$tgsim" --json press @qv_main_bot "$2" --as "$1" --data "$3" >/dev/null; }
documents() { python3 -c 'import json, sys; print(sum(1 for m in json.load(open(sys.argv[1]))["bot"] if (m.get("media") or {}).get("type") == "document"))' "$1"; }
menu_of() { # AS: the id of a bot message with an inline keyboard
    "$tgsim" post text @qv_main_bot /start --as "$1" >/dev/null
    chat_until "$1" "$work/out/menu.json" 'any((m.get("buttons") or {}).get("inline") for m in bot)'
    python3 -c 'import json, sys; print([m for m in json.load(open(sys.argv[1]))["bot"] if (m.get("buttons") or {}).get("inline")][-1]["id"])' "$work/out/menu.json"
}
copies_empty() {
    pk copies copies || fail "package copies"
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if d["files"] == [] else 1)' "$work/out/copies.out"
}

start_run 1
anna_menu=$(menu_of @anna)
carla_menu=$(menu_of @carla)

# anna (role 1) in mode premium: refused, no document.
press_data @anna "$anna_menu" "apppkg:$dark"
chat_until @anna "$work/out/anna1.json" 'any(m["text"].startswith("⭐ Premium richiesto") for m in bot)'
[ "$(documents "$work/out/anna1.json")" = 0 ] || fail "anna got a document"

# carla (role 2): the status message, then one .qvapkg document with its caption and close button.
press_data @carla "$carla_menu" "apppkg:$dark"
chat_until @carla "$work/out/carla1.json" 'any(m["text"].startswith("📲 Importa in Quiverly APK") for m in bot)'
python3 - "$work/out/carla1.json" <<'PY' || fail "carla's document"
import json, sys
bot = json.load(open(sys.argv[1]))["bot"]
docs = [m for m in bot if m["text"].startswith("📲 Importa in Quiverly APK")]
assert len(docs) == 1, docs
d = docs[0]
assert "File logici: 5" in d["text"] and "Parti Telegram: 7" in d["text"], d["text"]
name = (d.get("media") or {}).get("name", "")
assert name.endswith(".qvapkg"), d
flat = [(b["text"], b.get("data")) for row in ((d.get("buttons") or {}).get("inline") or []) for b in row]
assert flat == [("✖️ Chiudi", "close")], flat
assert any(m["text"].startswith(("✅ Pacchetto App pronto", "📲 Preparo pacchetto App", "⏳ Preparo pacchetto App")) for m in bot), bot
PY
copies_empty || fail "a copy stayed after the send"
base=$(ls "$packages"/*.qvapkg)
[ "$(echo "$base" | wc -l)" = 1 ] || fail "one base package: $base"
stamp=$(stat -c %Y.%N "$base")
index_before=$(cat "$packages/app_package_cache_index.json")

# A second press (after the 5 s an app action holds its target): a cache hit.
sleep 6
press_data @carla "$carla_menu" "apppkg:$dark"
chat_until @carla "$work/out/carla2.json" 'sum(m["text"].startswith("📲 Importa in Quiverly APK") for m in bot) == 2'
[ "$(stat -c %Y.%N "$base")" = "$stamp" ] || fail "the base package was written again"
[ "$(cat "$packages/app_package_cache_index.json")" = "$index_before" ] || fail "the cache index changed"
stop_run

# Mode approved, a limit of 4 for anna: the series is refused, one episode is sent, no file package stays.
write_config approved 4
start_run 2
anna_menu=$(menu_of @anna)
press_data @anna "$anna_menu" "apppkg:$dark"
chat_until @anna "$work/out/anna2.json" 'any(m["text"].startswith("📲 Download insufficienti") and "Episodi/file richiesti: 5" in m["text"] for m in bot)'
press_data @anna "$anna_menu" "apppkgfile:$s1:12:-1001"
chat_until @anna "$work/out/anna3.json" 'any(m["text"].startswith("📲 Importa in Quiverly APK") and "File logici: 1" in m["text"] for m in bot)'
[ "$(ls "$packages"/*.qvapkg | wc -l)" = 1 ] || fail "a file package stayed: $(ls "$packages")"
copies_empty || fail "anna's copy stayed"
stop_run

# From qvctl: build, a copy for carla, its five tokens valid with one expiry.
pk build build "$dark" || fail "package build"
path=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$work/out/build.out")
pk personalize personalize "$path" "$carla" || fail "package personalize"
copy=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$work/out/personalize.out")
pk verify verify "$copy" || fail "package verify"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if d == {"items": 5, "valid": 5, "expiries": 1} else 1)' "$work/out/verify.out" ||
    fail "the copy's tokens: $(cat "$work/out/verify.out")"

# The metadata view gives each file the source alias the build stored for it, on every run the same.
pk meta1 metadata "$dark" || fail "package metadata: $(cat "$work/out/meta1.err")"
pk meta2 metadata "$dark" || fail "package metadata again"
python3 - "$work/out/meta1.out" "$work/out/meta2.out" "$path" <<'PY' || fail "the metadata view's aliases"
import gzip, json, sys
def aliases(items):
    return {i["path"]: i["metadata"].get("source_media_item_id", 0) for i in items}
seen = aliases(json.load(open(sys.argv[1]))["items"])
built = aliases(json.loads(gzip.open(sys.argv[3]).read())["items"])
assert len(seen) == 5 and all(isinstance(v, int) and v > 0 for v in seen.values()), seen
assert len(set(seen.values())) == 5, seen
assert aliases(json.load(open(sys.argv[2]))["items"]) == seen
assert built == seen, (built, seen)
PY

# A kill -9 while the 40 000-file folder is packaged, with a copy made during that run still there: the
# next run removes every copy at its start, and the folder's next press sends its document.
start_run 3
[ ! -f "$copy" ] || fail "the copy made before this run survived its start"
pk personalize2 personalize "$path" "$carla" || fail "package personalize during the run"
copy=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$work/out/personalize2.out")
carla_menu=$(menu_of @carla)
press_data @carla "$carla_menu" "apppkg:$big"
chat_until @carla "$work/out/big1.json" 'any("Preparo pacchetto App" in m["text"] for m in bot)'
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
exec 3>&-
[ -f "$copy" ] || fail "the copy of the killed run should still be there before the new run"
start_run 4
copies_empty || fail "copies survived the start"
press_data @carla "$carla_menu" "apppkg:$big"
chat_until @carla "$work/out/big2.json" 'any(m["text"].startswith("📲 Importa in Quiverly APK") and "File logici: 40000" in m["text"] for m in bot)'
copies_empty || fail "the big folder's copy stayed"
stop_run
echo "mainbot app packages shell test passed"
