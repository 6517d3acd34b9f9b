#!/usr/bin/env bash
# The monitored roots' Telegraph catalogues through `qvctl mainbot catalog`, Telegraph played by a loopback
# fixture server that gives every created page a path of its own: deep links that resolve, nothing sent
# again while nothing changed, one page edited for one new folder, hash shards for a large root, a
# publisher killed mid-publication that blocks nothing, and a long flood wait told as a pause.
# Usage: catalog_shell_test.sh QVCTL QV_FIXTURE_HTTP
set -euo pipefail

qvctl=$1
fixture=$2
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"

bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
mkdir -p "$bot_dir"
printf '{"telegraph_access_token": "tgaccess%s"}\n' "$RANDOM$RANDOM" >"$bot_dir/config.json"

# count LOG METHOD: the requests of METHOD in a fixture log.
count() {
    if [ -f "$1" ]; then grep -c "\"path\":\"/$2\"" "$1" || true; else echo 0; fi
}
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
cat_json() { # cat_json NAME PYTHON-EXPRESSION-ON-s: prints the value of the expression over out/NAME.out
    python3 -c "import json,sys; s=json.load(open(sys.argv[1])); print($2)" "$work/out/$1.out"
}
# routes FILE DELAY_MS [EXTRA]: created pages get "C-<n>", edits answer with their own path.
routes() {
    python3 - "$1" "$2" "${3:-[]}" <<'PY'
import json, sys
page = lambda p: json.dumps({"ok": True, "result": {"path": p, "url": "http://{host}/" + p}})
delay = int(sys.argv[2])
json.dump(json.loads(sys.argv[3]) + [
    {"method": "POST", "path": "/createPage", "body_template": page("C-{n}"), "delay_ms": delay},
    {"method": "POST", "path": "/editPage", "body_template": page("{path}"), "delay_ms": delay},
], open(sys.argv[1], "w"))
PY
}
cat_run() { # cat_run NAME ARGS...: qvctl --json mainbot catalog ARGS --bot qv_main_bot
    local name=$1
    shift
    run "$name" --json mainbot catalog "$@" --bot qv_main_bot
}
add_folders() { # add_folders PARENT PREFIX COUNT: index folders written in one transaction
    python3 - "$db" "$1" "$2" "$3" <<'PY'
import sqlite3, sys, uuid
db, parent, prefix, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
c = sqlite3.connect(db)
with c:
    for i in range(n):
        c.execute("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, '', ?, 'folder', 'active')",
                  (uuid.uuid4().hex[:10], f"{prefix} {i:04d}", parent))
PY
}

fm init init || fail "fm init"
root=0000000000
fm film mkdir --parent "$root" Film || fail "mkdir Film"
film=$(cat "$work/out/film.out")
for name in "Alien (1979)" "Élan (2001)" "Zodiac (2007)"; do
    fm sub mkdir --parent "$film" "$name" || fail "mkdir $name"
done
fm grande mkdir --parent "$root" Grande || fail "mkdir Grande"
grande=$(cat "$work/out/grande.out")
add_folders "$grande" "Avventura" 500
run addf botdb tree add "$film" --name Film || fail "tree add Film"
run addg botdb tree add "$grande" --name Grande || fail "tree add Grande"

routes "$work/routes_a.json" 0
start_fixture "$work/routes_a.json" "$work/a.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"

# --- Film: one page of three deep links that resolve to the films
cat_run ensure1 ensure "$film"
[ "$status" = 0 ] || fail "catalog ensure exits 0 (got $status)"
[ "$(cat_json ensure1 's["status"]')" = ready ] || fail "Film is ready"
[ "$(cat_json ensure1 's["item_count"]')" = 3 ] || fail "Film lists 3 items"
[ "$(cat_json ensure1 's["mode"]')" = cartelle ] || fail "Film lists folders"
[[ "$(cat_json ensure1 's["url"]')" == "http://127.0.0.1:$port/C-"* ]] || fail "the URL is on the loopback server"
python3 - "$work/a.jsonl" >"$work/tokens" <<'PY' || fail "the page holds three deep links"
import json, re, sys, urllib.parse
body = [json.loads(l) for l in open(sys.argv[1])][-1]["body"]
content = urllib.parse.parse_qs(body)["content"][0]
links = re.findall(r'"href":"https://t\.me/qv_main_bot\?start=qvc_([0-9a-f]+)"', content)
assert len(links) == 3, content
print("\n".join(links))
PY
while read -r tok; do
    run resolve mainbot catalog resolve-folder "$tok"
    [ "$status" = 0 ] || fail "resolve-folder $tok exits 0"
    parent=$(q "SELECT parent_folders FROM folders WHERE id = '$(cat "$work/out/resolve.out")'")
    [ "$parent" = "$film" ] || fail "a token resolves to a film's folder"
done <"$work/tokens"

before=$(lines "$work/a.jsonl")
cat_run ensure2 ensure "$film"
[ "$(cat_json ensure2 's["cached"]')" = True ] || fail "the second ensure is cached"
[ "$(lines "$work/a.jsonl")" = "$before" ] || fail "an unchanged catalogue makes no request"

# --- one new film: one page edited, none created
fm sub mkdir --parent "$film" "Blade Runner (1982)" || fail "mkdir Blade Runner"
creates=$(count "$work/a.jsonl" createPage)
edits=$(count "$work/a.jsonl" editPage)
cat_run ensure3 ensure "$film"
[ "$(cat_json ensure3 's["status"]')" = ready ] || fail "Film is ready again"
[ "$(count "$work/a.jsonl" createPage)" = "$creates" ] || fail "a new film creates no page"
[ "$(count "$work/a.jsonl" editPage)" = $((edits + 1)) ] || fail "a new film is one edit"

# --- Grande: hash shards under an alphabetical index
creates=$(count "$work/a.jsonl" createPage)
cat_run ensureg ensure "$grande"
[ "$(cat_json ensureg 's["status"]')" = ready ] || fail "Grande is ready"
[ $(($(count "$work/a.jsonl" createPage) - creates)) -ge 4 ] || fail "Grande has at least 4 pages"
run layout --json mainbot catalog layout "$grande" --bot qv_main_bot
keys=$(cat_json layout '" ".join(p["key"] for p in s)')
for key in leaf:A:h0 leaf:A:h1 bucket:A:root; do
    [[ " $keys " == *" $key "* ]] || fail "the layout holds $key ($keys)"
done
add_folders "$grande" "Astro" 1
creates=$(count "$work/a.jsonl" createPage)
edits=$(count "$work/a.jsonl" editPage)
cat_run ensureg2 ensure "$grande"
[ "$(cat_json ensureg2 's["status"]')" = ready ] || fail "Grande is ready again"
[ "$(count "$work/a.jsonl" createPage)" = "$creates" ] || fail "one more A folder creates no page"
[ $(($(count "$work/a.jsonl" editPage) - edits)) -le 2 ] || fail "one more A folder is at most two edits"

# --- a publisher killed mid-publication leaves "generating" and blocks nothing
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
routes "$work/routes_slow.json" 3000
start_fixture "$work/routes_slow.json" "$work/slow.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"
add_folders "$grande" "Arca" 1
"$qvctl" mainbot catalog ensure "$grande" --force --bot qv_main_bot >"$work/out/killed.out" 2>&1 &
victim=$!
pids+=("$victim")
for _ in $(seq 1 200); do
    [ "$(lines "$work/slow.jsonl")" -ge 1 ] && break
    sleep 0.1
done
[ "$(lines "$work/slow.jsonl")" -ge 1 ] || fail "the publisher reached Telegraph"
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
run rec1 --json mainbot catalog records
[ "$(cat_json rec1 '[r["status"] for r in s if r["root_folder_id"] == "'"$grande"'"][0]')" = generating ] ||
    fail "the killed publication left Grande generating"
start=$(date +%s)
cat_run ensurek ensure "$grande"
[ "$(cat_json ensurek 's["status"]')" = ready ] || fail "the next ensure publishes at once"
[ "$(cat_json ensurek 's.get("in_flight", False)')" = False ] || fail "the dead publisher's lease was taken over"
[ $(($(date +%s) - start)) -lt 60 ] || fail "the takeover did not wait for the lease to run out"
run rec2 --json mainbot catalog records
[ "$(cat_json rec2 '" ".join(sorted(r["status"] for r in s))')" = "ready ready" ] || fail "both roots are ready"
[ "$(sqlite3 "$bot_dir/.telegraph_catalog/telegraph_catalog_state.db" 'PRAGMA integrity_check')" = ok ] ||
    fail "the store is sound"
botdb=$(find "$QUIVERLY_DATA_DIR" -name bot_manager.db | head -n 1)
[ -n "$botdb" ] && [ "$(sqlite3 "$botdb" 'PRAGMA integrity_check')" = ok ] || fail "bot_manager.db is sound"

# --- a long flood wait on editPage: "waiting" for about 120 s, told again without a request
kill -TERM "${pids[-2]}" 2>/dev/null || true
routes "$work/routes_flood.json" 0 \
    '[{"method": "POST", "path": "/editPage", "body": "{\"ok\": false, \"error\": \"FLOOD_WAIT_120\"}"}]'
start_fixture "$work/routes_flood.json" "$work/flood.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"
fm sub mkdir --parent "$film" "Metropolis (1927)" || fail "mkdir Metropolis"
cat_run flood ensure "$film"
[ "$(cat_json flood 's["status"]')" = waiting ] || fail "a long flood wait leaves Film waiting"
python3 - "$work/out/flood.out" <<'PY' || fail "next_retry_at lies about 120 s ahead"
import datetime, json, sys
s = json.load(open(sys.argv[1]))
ahead = (datetime.datetime.fromisoformat(s["next_retry_at"]) - datetime.datetime.utcnow()).total_seconds()
assert 100 <= ahead <= 126 and 100 <= s["retry_after"] <= 125, s
PY
seen=$(lines "$work/flood.jsonl")
run inspect --json mainbot catalog inspect "$film"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); assert 90 <= s["retry_after"] <= 125, s' \
    "$work/out/inspect.out" || fail "inspect tells the pause"
[ "$(lines "$work/flood.jsonl")" = "$seen" ] || fail "inspect makes no request"

echo "catalog shell test passed"
