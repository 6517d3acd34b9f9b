#!/usr/bin/env bash
# The end-user bot's daily download quota from a shell: day, used, limit, remaining and whether it applies,
# from the bot's configuration and database.
# Usage: mainbot_quota_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
owner=+390000000001

"$tgsim" init --api-id 12345 --api-hash 0123456789abcdef0123456789abcdef >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
mkdir -p "$QUIVERLY_ROOT/plugin/bot"
python3 - "$QUIVERLY_ROOT/plugin/bot/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "mode": "public", "daily_download_limit_enabled": True, "daily_download_limit": 3},
          open(sys.argv[1], "w"))
PY
"$qvctl" botdb init >"$work/out/init.out" 2>"$work/out/init.err" || fail "botdb init"
db=$(find "$QUIVERLY_ROOT" -name bot_manager.db | head -1)
[ -n "$db" ] || fail "no bot_manager.db"
today=$(date -u +%F)
python3 - "$db" "$today" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO users (telegram_id, status, banned, role, request_date) VALUES (7, 1, 0, 1, 't')")
db.execute("INSERT INTO users (telegram_id, status, banned, role, request_date) VALUES (8, 1, 0, 2, 't')")
db.execute("INSERT INTO download_stat (user_id, user_name, date, tot) VALUES (7, 'anna', ?, 2)", (sys.argv[2],))
db.execute("INSERT INTO download_stat (user_id, user_name, date, tot) VALUES (7, 'anna', '2000-01-01', 9)")
db.commit()
PY

"$qvctl" mainbot quota 7 >"$work/out/anna.out" 2>"$work/out/anna.err" || fail "mainbot quota 7"
"$qvctl" mainbot quota 8 >"$work/out/carla.out" 2>"$work/out/carla.err" || fail "mainbot quota 8"
python3 - "$work/out/anna.out" "$work/out/carla.out" "$today" <<'PY' || fail "the quotas"
import json, sys
anna = open(sys.argv[1]).read().strip().splitlines()[-1]
assert list(json.loads(anna)) == ["day", "used", "limit", "remaining", "applies"], anna
assert json.loads(anna) == {"day": sys.argv[3], "used": 2, "limit": 3, "remaining": 1, "applies": True}, anna
carla = json.loads(open(sys.argv[2]).read().strip().splitlines()[-1])
assert carla == {"day": sys.argv[3], "used": 0, "limit": 3, "remaining": 3, "applies": False}, carla
PY
if "$qvctl" mainbot quota anna >"$work/out/bad.out" 2>"$work/out/bad.err"; then fail "a user that is no id"; fi
grep -q "USER must be a Telegram user id" "$work/out/bad.err" || fail "the bad user's text"
echo "mainbot quota shell test passed"
