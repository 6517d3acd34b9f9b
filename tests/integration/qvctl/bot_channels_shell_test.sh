#!/usr/bin/env bash
# The Bot Tokens tab's channel operations from a shell over a simulated Telegram: a matrix run kept as the
# last report, a nomination killed midway and run again, the primary bot given and refused, a bot forgotten
# in the local registry only, and the channel table's maps.
# Usage: bot_channels_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
tokens=()
for name in one_bot two_bot; do
    tokens+=("$("$tgsim" bot add --owner "$phone" --username "$name")")
done
channels=()
for title in Film Serie; do
    channels+=("$("$tgsim" channel add --owner "$phone" --title "$title")")
done
for token in "${tokens[@]}"; do
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
login_account "$phone"
one_id=${tokens[0]%%:*}
two_id=${tokens[1]%%:*}

# Matrix: every bot against both channels, nobody there yet; the rows become the last report.
"$qvctl" --json bot matrix --phone "$phone" --action check --delay-ms 0 \
    --channel "${channels[0]}" --channel "${channels[1]}" >"$work/out/matrix.out" 2>"$work/out/matrix.err" ||
    fail "bot matrix"
python3 - "$work/out/matrix.out" "$QUIVERLY_DATA_DIR/config.json" <<'PY' || fail "the matrix rows and the report"
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
assert len(rows) == 4 and all(r["status"] == "non utilizzabile" for r in rows), rows
config = json.load(open(sys.argv[2]))
kept = config["BOT_CHANNEL_MATRIX_LAST_ROWS"]
assert len(kept) == 4, kept
assert set(kept[0]) == {"bot_name", "token_id", "channel_title", "channel_id", "library_ref", "status", "detail",
                        "ok", "can_read", "can_send", "can_edit", "can_delete", "is_admin", "is_member"}, kept[0]
assert len(config["BOT_CHANNEL_MATRIX_LAST_SAVED_AT"]) == 19, config["BOT_CHANNEL_MATRIX_LAST_SAVED_AT"]
PY

# A nomination killed after its first pair: a second run leaves the pairs already made admin alone.
promote=(bot promote --phone "$phone" --channel "${channels[0]}" --channel "${channels[1]}")
"$qvctl" --json "${promote[@]}" --delay-ms 4000 >"$work/out/promote_killed.out" 2>"$work/out/promote_killed.err" &
killed=$!
pids+=("$killed")
for _ in $(seq 1 300); do
    "$tgsim" --json admin list "${channels[0]}" 2>/dev/null | grep -q '"@one_bot"' && break
    sleep 0.1
done
"$tgsim" --json admin list "${channels[0]}" | grep -q '"@one_bot"' || fail "the first pair was not made admin"
kill -9 "$killed"
wait "$killed" 2>/dev/null || true
pids=()
"$qvctl" --json "${promote[@]}" --delay-ms 0 >"$work/out/promote.out" 2>"$work/out/promote.err" ||
    fail "the second nomination"
python3 - "$work/out/promote.out" "${channels[0]}" <<'PY' || fail "the second nomination's rows"
import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
assert len(rows) == 4, rows
by_pair = {(r["bot_username"], r["channel_id"]): r["status"] for r in rows}
first = ("@one_bot", sys.argv[2])
assert by_pair[first] == "messaggi ok", by_pair
others = [s for pair, s in by_pair.items() if pair != first and s != "messaggi ok"]
assert all(s == "nominato admin" for s in others) and others, by_pair
PY
for channel in "${channels[@]}"; do
    "$tgsim" --json admin list "$channel" >"$work/out/admins.out"
    python3 - "$work/out/admins.out" <<'PY' || fail "the rights after the nominations"
import json, sys
admins = {a["user"]: a for a in json.load(open(sys.argv[1]))}
for bot in ("@one_bot", "@two_bot"):
    assert admins[bot]["rights"] == "post,edit,delete", admins
    assert admins[bot]["rank"] == "Quiverly", admins
PY
done

# The primary bot: one with the three rights is set; one without is refused and the first stays primary.
"$qvctl" --json bot set-primary --phone "$phone" --bot "@one_bot" --channel "${channels[1]}" \
    >"$work/out/primary.out" 2>"$work/out/primary.err" || fail "bot set-primary"
"$tgsim" admin set "${channels[1]}" @two_bot --rights post >/dev/null
set +e
"$qvctl" --json bot set-primary --phone "$phone" --bot "$two_id" --channel "${channels[1]}" \
    >"$work/out/primary_refused.out" 2>"$work/out/primary_refused.err"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a bot without edit and delete must be refused"
grep -q "non puo' diventare principale su" "$work/out/primary_refused.out" || fail "the refusal names the channel"
python3 - "$QUIVERLY_DATA_DIR/bot_access.db" "$one_id" <<'PY' || fail "the first bot stays primary"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT token_id FROM bot_channel_access WHERE is_primary = 1").fetchall()
assert rows == [(sys.argv[2],)], rows
PY

# Forgetting a bot changes the local registry only.
"$tgsim" --json admin list "${channels[0]}" >"$work/out/before.out"
"$qvctl" --json bot remove-access --channel "${channels[0]}" --bot "@two_bot" \
    >"$work/out/remove.out" 2>"$work/out/remove.err" || fail "bot remove-access"
"$tgsim" --json admin list "${channels[0]}" >"$work/out/after.out"
cmp -s "$work/out/before.out" "$work/out/after.out" || fail "Telegram changed"
python3 - "$work/out/remove.out" "$QUIVERLY_DATA_DIR/bot_access.db" "$two_id" <<'PY' || fail "the removal"
import json, sqlite3, sys
counts = json.load(open(sys.argv[1]))
assert counts["central_rows"] == 1 and counts["status"] == "rimosso", counts
db = sqlite3.connect(sys.argv[2])
rows = db.execute("SELECT active, status, detail FROM bot_channel_access WHERE token_id = ? AND active = 0",
                  (sys.argv[3],)).fetchall()
assert rows == [(0, "rimosso", "Rimosso manualmente dal DB Quiverly")], rows
PY

# The maps: the channel keyed by its forms, without the forgotten bot.
"$qvctl" bot decorations --channel "${channels[0]}" >"$work/out/maps.out" 2>"$work/out/maps.err" ||
    fail "bot decorations"
python3 - "$work/out/maps.out" "${channels[0]}" <<'PY' || fail "the decoration maps"
import json, sys
maps = json.load(open(sys.argv[1]))
assert set(maps) == {"library_refs", "bot_refs", "detected"}, maps
rows = maps["detected"][sys.argv[2]]
assert [r["bot_label"] for r in rows] == ["@one_bot"], rows
PY

for token in "${tokens[@]}"; do
    secret=${token#*:}
    for f in "$work"/out/*; do
        grep -q -a -F -e "$secret" "$f" && fail "a token appears in $(basename "$f")"
    done
done
echo "bot channels shell checks passed"
