#!/usr/bin/env bash
# The Bot Tokens tab's operations from a shell: a valid and an unknown token read by bot names, the primary
# deleted with its sessions, the autostart mirror, the rules and the scheduler's priorities, and a names
# read killed while a bot login is slowed.
# Usage: bot_fleet_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
good=$("$tgsim" bot add --owner "$phone" --username film_bot)
unknown="987654:QQQQqqqqRRRRrrrrSSSSssssTTTTtttt123"
for token in "$good" "$unknown"; do
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done

login_account "$phone"

# Names: one line per token, the valid bot "ok" with its name, the unknown one with Telegram's refusal.
"$qvctl" bot names --phone "$phone" >"$work/out/names.out" 2>"$work/out/names.err" || fail "bot names"
[ "$(wc -l <"$work/out/names.out")" -eq 2 ] || fail "one line per token"
head -n 1 "$work/out/names.out" | grep -q -E '^[0-9]{6}\.\.\.[0-9a-f]{4}  ok  @film_bot$' || fail "the valid bot's line"
sed -n 2p "$work/out/names.out" | grep -q -E '^987654\.\.\.[0-9a-f]{4}  error: .+' || fail "the unknown bot's line"
session_dir="$QUIVERLY_DATA_DIR/plugin/server/settings_bots"
good_id=${good%%:*}
ls "$session_dir"/settings_bot_"$good_id".session* >/dev/null 2>&1 || fail "the read bot has its session"
[ "$(stat -c %a "$session_dir")" = 700 ] || fail "the session folder is owner-only"

# Deleting the primary (the first token) moves BOT_TOKEN and takes the bot's sessions.
"$qvctl" --json bot delete 1 >"$work/out/delete.out" 2>"$work/out/delete.err" || fail "bot delete"
python3 - "$QUIVERLY_DATA_DIR/config.json" "$unknown" <<'PY' || fail "the primary moved"
import json, sys
config = json.load(open(sys.argv[1]))
assert config["BOT_TOKEN"] == sys.argv[2], "primary"
assert config["BOT_TOKENS"] == [sys.argv[2]], config["BOT_TOKENS"]
PY
if ls "$session_dir"/settings_bot_"$good_id".session* >/dev/null 2>&1; then fail "the deleted bot's session stayed"; fi

# Autostart: the settings and the plug-in document, which keeps its other keys and stays owner-only.
plugin="$QUIVERLY_DATA_DIR/plugin/bot/config.json"
mkdir -p "$(dirname "$plugin")"
printf '{"admins": [7], "auto_start": false}' >"$plugin"
chmod 600 "$plugin"
"$qvctl" bot autostart on >"$work/out/autostart.out" 2>"$work/out/autostart.err" || fail "bot autostart"
python3 - "$QUIVERLY_DATA_DIR/config.json" "$plugin" <<'PY' || fail "the autostart mirror"
import json, sys
assert json.load(open(sys.argv[1]))["BOT_AUTO_START"] is True
plugin = json.load(open(sys.argv[2]))
assert plugin == {"admins": [7], "auto_start": True}, plugin
PY
[ "$(stat -c %a "$plugin")" = 600 ] || fail "the plug-in document stays owner-only"

# Rules and priorities: a save keeps the scheduler's other priorities.
"$qvctl" bot rules --bots 6 --pause-ms 9000 >"$work/out/rules.out" 2>"$work/out/rules.err" || fail "bot rules"
grep -q -F "Regole bot/canali salvate: batch 6 bot, 20 canali, 1 verifiche parallele, 9000 ms pausa." \
    "$work/out/rules.out" || fail "the rules message"
"$qvctl" bot priorities --streaming 250 >"$work/out/prio.out" 2>"$work/out/prio.err" || fail "bot priorities"
grep -q -F "Ordine attuale: Upload (300) > Streaming (250)" "$work/out/prio.out" || fail "the order line"
grep -q -F "Attenzione: Streaming non e' la priorita piu alta." "$work/out/prio.out" || fail "the warning"
python3 - "$QUIVERLY_DATA_DIR/bot_access.db" <<'PY' || fail "bot_core kept"
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = [r[0] for r in db.execute("SELECT config_json FROM bot_runtime_config")]
config = json.loads(rows[0])
assert config["priorities"]["bot_core"] == 80, config["priorities"]
assert config["priorities"]["streaming"] == 250, config["priorities"]
assert config["plugins"]["settings"]["min_delay_seconds"] == 9.0, config["plugins"]["settings"]
PY
"$qvctl" bot priorities --reset >"$work/out/reset.out" 2>>"$work/out/prio.err" || fail "bot priorities --reset"
grep -q -F "Ordine attuale: Streaming (400) > Upload (300)" "$work/out/reset.out" || fail "the reset order"

# A names read killed while the bot login is slowed leaves the settings whole; the next run completes.
printf %s "$good" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add again"
"$tgsim" faults add --method auth.importBotAuthorization --action delay:20000 --times 1 >/dev/null
"$qvctl" bot names --phone "$phone" >"$work/out/names_killed.out" 2>"$work/out/names_killed.err" &
slow=$!
pids=("$slow")
for _ in $(seq 200); do
    [ "$("$tgsim" --json faults list | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["hits"])')" = 1 ] && break
    sleep 0.1
done
kill -9 "$slow"
wait "$slow" 2>/dev/null || true
pids=()
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$QUIVERLY_DATA_DIR/config.json" || fail "the settings are whole"
"$tgsim" faults clear >/dev/null
"$qvctl" bot names --phone "$phone" >"$work/out/names2.out" 2>"$work/out/names2.err" || fail "the second bot names"
grep -q "ok  @film_bot" "$work/out/names2.out" || fail "the second run reads the bot"

# No token in any output, log or stored file of ours (the settings hold them by design).
for token in "$good" "$unknown"; do
    secret=${token#*:}
    for f in "$work"/out/*; do
        grep -q -a -F -e "$secret" "$f" && fail "a token appears in $(basename "$f")"
    done
    if grep -r -l -a -F -e "$secret" "$QUIVERLY_DATA_DIR" | grep -v -x -F "$QUIVERLY_DATA_DIR/config.json" |
        grep -q .; then
        fail "a token appears in a file of the data folder: $(grep -r -l -a -F -e "$secret" "$QUIVERLY_DATA_DIR")"
    fi
done
echo "bot fleet shell checks passed"
