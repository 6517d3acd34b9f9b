#!/usr/bin/env bash
# The bot's configuration from a shell, as the Bot page's editor saves it: a load, two other writers
# meanwhile, then a save that keeps all three changes; two writer loops racing, some killed; a truncated
# file that nothing replaces without being asked.
# Usage: botadmin_config_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$QUIVERLY_DATA_DIR"
mkdir -p "$QUIVERLY_ROOT/plugin/bot"
config="$QUIVERLY_ROOT/plugin/bot/config.json"
token=123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr
printf '{"bot_token": "%s", "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef"}' "$token" >"$config"
adm() { "$qvctl" botadmin config "$@"; }

# load, the cash register and the start-up switch meanwhile, then the editor's save of bot_name.
adm load --out "$work/state.json" >"$work/out/load.out" || fail "config load"
[ "$(stat -c %a "$work/state.json")" = 600 ] || fail "the state file is owner-only"
adm set stars_eur_per_star 0.02 >/dev/null || fail "set stars_eur_per_star"
adm set auto_start false >/dev/null || fail "set auto_start"
adm save --state "$work/state.json" --set bot_name='"Nuovo"' >"$work/out/save.out" 2>&1 || fail "config save"
python3 - "$config" "$token" "$QUIVERLY_DATA_DIR/config.json" <<'PY' || fail "the save kept every change"
import json, sys
doc = json.load(open(sys.argv[1]))
keys = ["bot_token", "api_id", "api_hash", "bot_name", "auto_start", "mode", "allow_registration",
        "auto_approve_registration", "required_membership_enabled", "required_membership_channels",
        "app_package_access_mode", "BOT_CATALOG_PUBLIC_BASE_URL", "telegraph_access_token", "tmdb_api_key",
        "tmdb_match_threshold", "tmdb_poster_cache_mb", "stars_payments_enabled", "stars_eur_per_star",
        "daily_download_limit_enabled", "daily_download_limit", "anti_spam"]
assert list(doc) == keys, list(doc)
assert doc["bot_token"] == sys.argv[2]
assert doc["stars_eur_per_star"] == 0.02, doc["stars_eur_per_star"]
assert doc["auto_start"] is False
assert doc["bot_name"] == "Nuovo"
settings = json.load(open(sys.argv[3]))
assert settings["BOT_TOKEN"] == sys.argv[2], "the token reached the settings"
assert settings["BOT_AUTO_START"] in (False, "false", "False", 0), settings["BOT_AUTO_START"]
PY
[ "$(stat -c %a "$config")" = 600 ] || fail "config.json is owner-only"

# show masks the secrets.
adm show >"$work/out/show.out" || fail "config show"
if grep -q "$token" "$work/out/show.out"; then fail "show printed the token"; fi
if grep -q 0123456789abcdef0123456789abcdef "$work/out/show.out"; then fail "show printed api_hash"; fi
grep -q '^api_hash = <set>$' "$work/out/show.out" || fail "api_hash shown as <set>"
grep -q '^state: ok$' "$work/out/show.out" || fail "state ok"

# Two loops of single-key writers: both last values stay.
( for i in $(seq 1 40); do adm set bot_name "\"A$i\"" >/dev/null || exit 1; done ) &
a=$!
( for i in $(seq 51 90); do adm set tmdb_match_threshold "$i" >/dev/null || exit 1; done ) &
b=$!
wait "$a" || fail "the bot_name loop"
wait "$b" || fail "the threshold loop"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["bot_name"]=="A40" and d["tmdb_match_threshold"]==90, d' \
    "$config" || fail "both loops' last values"

# 30 more writers, some killed mid-way: the file always parses with the token.
for i in $(seq 1 30); do
    adm set tmdb_poster_cache_mb "$((1000 + i))" >/dev/null 2>&1 &
    p=$!
    if [ $((i % 3)) = 0 ]; then kill -9 "$p" 2>/dev/null || true; fi
    wait "$p" 2>/dev/null || true
    python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["bot_token"]==sys.argv[2]' "$config" "$token" ||
        fail "config.json broken after writer $i"
done
adm set mode '"public"' >/dev/null || fail "a set after the killed writers"

# The catalogue base with /catalog is refused before any write.
before=$(sha256sum <"$config")
if adm save --state "$work/state.json" --set BOT_CATALOG_PUBLIC_BASE_URL='"https://x.example/catalog"' \
    >"$work/out/catalog.out" 2>&1; then fail "a /catalog base was saved"; fi
grep -q "Inserisci solo la base URL, senza /catalog." "$work/out/catalog.out" || fail "the /catalog refusal text"
[ "$(sha256sum <"$config")" = "$before" ] || fail "the refused save wrote"

# A truncated config.json: shown as invalid, never replaced unless asked, and then kept aside.
head -c 40 "$config" >"$work/truncated" && cp "$work/truncated" "$config"
adm show >"$work/out/show2.out" || fail "show of a truncated file"
grep -q '^state: invalid' "$work/out/show2.out" || fail "show says invalid"
if adm save --state "$work/state.json" >"$work/out/save2.out" 2>&1; then fail "saved over an invalid file"; fi
if adm set auto_start true >"$work/out/set2.out" 2>&1; then fail "set over an invalid file"; fi
cmp -s "$config" "$work/truncated" || fail "the invalid bytes changed"
adm save --state "$work/state.json" --replace-invalid >"$work/out/save3.out" 2>&1 || fail "save --replace-invalid"
copy=$(ls "$config".invalid-* | head -n 1)
cmp -s "$copy" "$work/truncated" || fail "the kept copy equals the invalid bytes"
[ "$(stat -c %a "$copy")" = 600 ] || fail "the kept copy is owner-only"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$config" || fail "the replaced file parses"

# The catalogue test refuses before any call: plain HTTP, a local host, the empty text.
if "$qvctl" botadmin catalog-test http://media.example.org >"$work/out/ct1.out" 2>&1; then fail "http passed"; fi
grep -q "Telegram MiniApp richiede HTTPS. Usa https://, non http://." "$work/out/ct1.out" || fail "the HTTPS text"
if "$qvctl" botadmin catalog-test https://localhost >"$work/out/ct2.out" 2>&1; then fail "localhost passed"; fi
grep -q "Il dominio punta a un indirizzo locale/privato." "$work/out/ct2.out" || fail "the local-host text"
if "$qvctl" botadmin catalog-test "" >"$work/out/ct3.out" 2>&1; then fail "the empty text passed"; fi
grep -q "Inserisci una URL pubblica HTTPS, esempio" "$work/out/ct3.out" || fail "the empty-text text"

# A relative media path that exists under the data root and the working folder resolves to the data root's;
# an absolute path that does not exist gives nothing, even when the name exists under the root.
mkdir -p "$QUIVERLY_ROOT/media" "$work/cwd/media"
echo root >"$QUIVERLY_ROOT/media/promo.jpg"
echo cwd >"$work/cwd/media/promo.jpg"
got=$(cd "$work/cwd" && "$qvctl" botadmin media-path media/promo.jpg) || fail "media-path of a relative path"
[ "$got" = "$QUIVERLY_ROOT/media/promo.jpg" ] || fail "media-path resolved to $got"
if "$qvctl" botadmin media-path /nonexistent/media/promo.jpg >"$work/out/mp.out" 2>&1; then
    fail "a missing absolute path resolved"
fi
echo "botadmin config: ok"
