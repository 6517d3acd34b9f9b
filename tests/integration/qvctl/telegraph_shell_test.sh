#!/usr/bin/env bash
# The Telegraph publisher's store and road through `qvctl mainbot telegraph`, Telegraph played by loopback
# fixture servers (QUIVERLY_TELEGRAPH_API_URL): one account, pages sent only when changed, a long flood wait
# that holds every later call, tokens and leases shared between processes, a publisher killed in its request.
# The access token must show up in no output. Usage: telegraph_shell_test.sh QVCTL QV_FIXTURE_HTTP
set -euo pipefail

qvctl=$1
fixture=$2
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
# shellcheck source=fixture_shell_lib.sh
source "$(dirname "$0")/fixture_shell_lib.sh"

token="tgaccess$RANDOM${RANDOM}d41d8cd98f00b204e9800998ecf8427e"
bot_dir="$QUIVERLY_DATA_DIR/plugin/bot"
mkdir -p "$bot_dir"

# count LOG METHOD: the requests of METHOD in a fixture log.
count() {
    if [ -f "$1" ]; then grep -c "\"path\":\"/$2\"" "$1" || true; else echo 0; fi
}

routes() { # routes FILE [EXTRA]: the account and pages, after the routes of the JSON list EXTRA
    python3 - "$1" "$token" "${2:-[]}" <<'PY'
import json, sys
extra = json.loads(sys.argv[3])
page = lambda p: json.dumps({"ok": True, "result": {"path": p, "url": "https://telegra.ph/" + p}})
json.dump(extra + [
    {"method": "POST", "path": "/createAccount",
     "body": json.dumps({"ok": True, "result": {"access_token": sys.argv[2]}})},
    {"method": "POST", "path": "/createPage", "body": page("Doc-01")},
    {"method": "POST", "path": "/editPage", "body": page("Doc-01")},
], open(sys.argv[1], "w"))
PY
}

routes "$work/routes_a.json"
start_fixture "$work/routes_a.json" "$work/a.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"

# --- the store
run store --json mainbot telegraph store
[ "$status" = 0 ] || fail "telegraph store exits 0 (got $status)"
python3 - "$work/out/store.out" <<'PY' || fail "the store lies in plugin/bot/.telegraph_catalog, marked and private"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["path"].endswith("plugin/bot/.telegraph_catalog/telegraph_catalog_state.db"), s
assert s["application_id"] == 1364607828 and s["user_version"] == 1, s
assert s["folder_mode"] == "0700" and s["file_mode"] == "0600", s
PY

# --- one account, written beside the other keys
printf '{\n  "admin_ids": [1, 2],\n  "stars_eur_per_star": 0.01,\n  "welcome": "Ciao è"\n}\n' >"$bot_dir/config.json"
run account1 mainbot telegraph account
[ "$status" = 0 ] || fail "telegraph account exits 0 (got $status)"
run account2 --json mainbot telegraph account
[ "$status" = 0 ] || fail "a second telegraph account exits 0 (got $status)"
[ "$(count "$work/a.jsonl" createAccount)" = 1 ] || fail "one createAccount for two calls"
grep -q '^token ' "$work/out/account1.out" || fail "account prints the masked token"
python3 - "$bot_dir/config.json" "$token" <<'PY' || fail "config.json holds the token and every other key as it was"
import json, os, stat, sys
doc = json.load(open(sys.argv[1]))
assert doc == {"admin_ids": [1, 2], "stars_eur_per_star": 0.01, "welcome": "Ciao è",
               "telegraph_access_token": sys.argv[2]}, doc
assert stat.S_IMODE(os.stat(sys.argv[1]).st_mode) == 0o600
PY

# --- pages: sent once, again only when changed, edited in place
echo '[{"tag": "p", "children": ["Film"]}]' >"$work/doc.json"
run publish1 mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 0 ] || fail "page publish exits 0 (got $status)"
[ "$(cat "$work/out/publish1.out")" = "https://telegra.ph/Doc-01" ] || fail "page publish prints the URL"
run publish2 mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 0 ] || fail "the same page again exits 0"
[ "$(count "$work/a.jsonl" createPage)" = 1 ] || fail "one createPage"
[ "$(count "$work/a.jsonl" editPage)" = 0 ] || fail "an unchanged page makes no request"
echo '[{"tag": "p", "children": ["Film", "Serie"]}]' >"$work/doc.json"
run publish3 mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 0 ] || fail "the changed page exits 0"
[ "$(count "$work/a.jsonl" editPage)" = 1 ] || fail "a changed page is one editPage"
[ "$(count "$work/a.jsonl" createPage)" = 1 ] || fail "a changed page is not created again"
run show --json mainbot telegraph page show doc
python3 - "$work/out/show.out" <<'PY' || fail "the checkpoint keeps the path and URL"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["path"] == "Doc-01" and r["url"] == "https://telegra.ph/Doc-01" and len(r["content_hash"]) == 64, r
PY

# --- tokens, the same from every process
run tokens1 mainbot telegraph tokens F1 F2 " F3 "
run tokens2 mainbot telegraph tokens F3 F1 F2
sort "$work/out/tokens1.out" >"$work/t1"
sort "$work/out/tokens2.out" >"$work/t2"
[ "$(wc -l <"$work/t1")" = 3 ] || fail "three folder tokens"
cmp -s "$work/t1" "$work/t2" || fail "the tokens are the same from another process"
while read -r folder tok; do
    run resolve mainbot telegraph resolve-folder "$tok"
    [ "$status" = 0 ] && [ "$(cat "$work/out/resolve.out")" = "$folder" ] || fail "resolve-folder gives $folder"
done <"$work/t1"
run unknown mainbot telegraph resolve-folder ffffffffffffffff
[ "$status" = 1 ] || fail "an unknown token exits 1 (got $status)"
grep -qF "Link catalogo non piu' valido" "$work/out/unknown.err" || fail "an unknown token says the link is stale"
run files --json mainbot telegraph file-tokens 12:-1005 13:-1005
run file mainbot telegraph resolve-file "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[1]["token"])' "$work/out/files.out")"
[ "$(cat "$work/out/file.out")" = "13:-1005" ] || fail "resolve-file gives the file"

# --- leases between processes
run leaseA mainbot telegraph lease acquire R A
[ "$status" = 0 ] || fail "lease acquire R A exits 0 (got $status)"
run leaseB mainbot telegraph lease acquire R B
[ "$status" = 1 ] || fail "lease acquire R B from another process is refused (got $status)"
run renewA mainbot telegraph lease renew R A --ttl 60
[ "$status" = 0 ] || fail "A renews its lease"

# --- a publisher killed inside its request leaves the lock free
cat >"$work/slow_routes.json" <<'JSON'
[{"method": "POST", "path": "/createPage", "times": 1, "delay_ms": 5000,
  "body": "{\"ok\": true, \"result\": {\"path\": \"Slow-01\", \"url\": \"https://telegra.ph/Slow-01\"}}"},
 {"method": "POST", "path": "/createPage",
  "body": "{\"ok\": true, \"result\": {\"path\": \"Slow-02\", \"url\": \"https://telegra.ph/Slow-02\"}}"}]
JSON
start_fixture "$work/slow_routes.json" "$work/slow.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"
"$qvctl" mainbot telegraph page publish slow --title "Lento" --content "$work/doc.json" \
    >"$work/out/killed.out" 2>"$work/out/killed.err" &
killed=$!
pids+=("$killed")
for _ in $(seq 1 200); do
    [ "$(count "$work/slow.jsonl" createPage)" = 1 ] && break
    sleep 0.05
done
[ "$(count "$work/slow.jsonl" createPage)" = 1 ] || fail "the first publisher reached Telegraph"
kill -9 "$killed"
wait "$killed" 2>/dev/null || true
run after_kill mainbot telegraph page publish slow --title "Lento" --content "$work/doc.json"
[ "$status" = 0 ] || fail "a publisher after the killed one succeeds (got $status)"
[ "$(cat "$work/out/after_kill.out")" = "https://telegra.ph/Slow-02" ] || fail "the second publisher made its page"
python3 - "$bot_dir/.telegraph_catalog/telegraph_catalog_state.db" <<'PY' || fail "the store is intact"
import sqlite3, sys
assert sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0] == "ok"
PY

# --- a long flood wait on editPage holds every later call (a fresh data root: the block lasts 2 minutes)
export QUIVERLY_DATA_DIR="$work/data2"
mkdir -p "$QUIVERLY_DATA_DIR"
routes "$work/routes_c.json" \
    '[{"method": "POST", "path": "/editPage", "body": "{\"ok\": false, \"error\": \"FLOOD_WAIT_120\"}"}]'
start_fixture "$work/routes_c.json" "$work/c.jsonl"
export QUIVERLY_TELEGRAPH_API_URL="http://127.0.0.1:$port"
run flood_create mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 0 ] || fail "the first publication on the second root exits 0 (got $status)"
echo '[{"tag": "p", "children": ["Altro"]}]' >"$work/doc.json"
run flood_edit mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 1 ] || fail "a flood-waited edit exits 1 (got $status)"
grep -q "Telegraph in attesa" "$work/out/flood_edit.err" || fail "the flood says Telegraph in attesa"
run pacing --json mainbot telegraph pacing
python3 - "$work/out/pacing.out" <<'PY' || fail "pacing shows a block about 120 s ahead"
import json, sys
p = json.load(open(sys.argv[1]))
ahead = p["blocked_until"] - p["now"]
assert 110 < ahead < 125, p
PY
before=$(wc -l <"$work/c.jsonl")
run flood_again mainbot telegraph page publish doc --title "Catalogo" --content "$work/doc.json"
[ "$status" = 1 ] || fail "a publication within the block exits 1 (got $status)"
grep -q "Telegraph in attesa" "$work/out/flood_again.err" || fail "within the block: Telegraph in attesa"
[ "$(wc -l <"$work/c.jsonl")" = "$before" ] || fail "a publication within the block makes no request"

# --- the token shows up in no output
if grep -rqF "$token" "$work/out"; then fail "the access token shows in qvctl's output"; fi
echo "ok"
