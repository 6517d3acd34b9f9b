#!/usr/bin/env bash
# Drives qvctl and qv-tgsim as a person would from a shell, on a temporary data root and simulated Telegram.
# Usage: qvctl_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
unset QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES QUIVERLY_MTPROTO_SESSION_LOCK_SLEEP QUIVERLY_MTPROTO_SESSION_LOCK_MAX_SLEEP
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
session=(--session bots/shell_bot "${api[@]}")

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone +390000000001 --first Demo >/dev/null
token=$("$tgsim" bot add --owner +390000000001 --username shell_bot)
secret=${token#*:}

# run NAME ARGS...: qvctl with the token on standard input; its output lands in out/NAME.{out,err}.
run() {
    local name=$1
    shift
    printf %s "$token" | "$qvctl" "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

count() { grep -c -F -- "$1" "$2" || true; }

active_key() {
    "$tgsim" --json session list @shell_bot |
        python3 -c 'import json, sys; print(*[s["key"] for s in json.load(sys.stdin) if s["state"] == "active"])'
}

# The identity texts agree with sha1sum.
digest=$(printf %s "$token" | sha1sum | cut -d' ' -f1)
run identity bot identity || fail "bot identity"
grep -qx "bot_key: $digest" "$work/out/identity.out" || fail "bot_key is not the SHA-1 of the token"
grep -qx "token_sig: ${digest:0:12}" "$work/out/identity.out" || fail "token_sig is not the digest's head"
grep -qx "mask_token: ${token:0:6}...${digest:8:4}" "$work/out/identity.out" || fail "mask_token"
grep -qx "token_hint: ${token:0:6}...${digest:36:4}" "$work/out/identity.out" || fail "token_hint"
run identity_json bot identity --json || fail "bot identity --json"
[ "$(python3 -c 'import json, sys; print(json.load(sys.stdin)["bot_key"])' <"$work/out/identity_json.out")" = "$digest" ] ||
    fail "bot identity --json"

# Bad usage exits 2 and never echoes an argument (it may be a token given by mistake).
set +e
"$qvctl" bot add "$token" </dev/null >"$work/out/argument.out" 2>"$work/out/argument.err"
rc_argument=$?
"$qvctl" bot identity </dev/null >"$work/out/empty.out" 2>"$work/out/empty.err"
rc_empty=$?
"$qvctl" bot "$token" </dev/null >"$work/out/unknown.out" 2>"$work/out/unknown.err"
rc_unknown=$?
set -e
[ "$rc_argument" -eq 2 ] && [ "$rc_empty" -eq 2 ] && [ "$rc_unknown" -eq 2 ] || fail "bad usage must exit 2"

# The token joins the settings; the listing shows its keys, never the token.
run add bot add --primary || fail "bot add"
run list bot list --json || fail "bot list"
python3 - "$work/out/list.out" "${digest:0:12}" <<'EOF' || fail "bot list"
import json, sys
records = json.load(open(sys.argv[1]))
assert [r["token_sig"] for r in records] == [sys.argv[2]] and records[0]["primary"], records
assert all("token" not in r for r in records), records
EOF

# A start prints the bot's name; after the key is marked duplicated the next start repairs once.
run start bot start "${session[@]}" || fail "bot start"
[ "$(cat "$work/out/start.out")" = "@shell_bot" ] || fail "bot start prints the @username"
old_key=$(active_key)
[ -n "$old_key" ] || fail "no active session key after a start"
"$tgsim" session duplicate "$old_key" >/dev/null
run repair bot start "${session[@]}" || fail "bot start after a duplicated key"
[ "$(cat "$work/out/repair.out")" = "@shell_bot" ] || fail "the repaired start prints the @username"
[ "$(count "sessione MTProto non valida, rigenero e riprovo" "$work/out/repair.err")" -eq 1 ] || fail "one repair"
[ "$(count "Sessione MTProto rigenerata per qvctl" "$work/out/repair.err")" -eq 1 ] || fail "files deleted once"
new_key=$(active_key)
[ -n "$new_key" ] && [ "$new_key" != "$old_key" ] || fail "the repaired start uses a new key"

# A start while another process holds the session waits for it, then starts.
printf %s "$token" | "$qvctl" bot start "${session[@]}" --hold 2 >"$work/out/holder.out" 2>"$work/out/holder.err" &
pids=("$!")
for _ in $(seq 1 200); do
    grep -q "@shell_bot" "$work/out/holder.out" && break
    sleep 0.1
done
grep -q "@shell_bot" "$work/out/holder.out" || fail "the holding start did not start"
run waiter bot start "${session[@]}" || fail "a start while the session is held"
[ "$(cat "$work/out/waiter.out")" = "@shell_bot" ] || fail "the waiting start prints the @username"
[ "$(count "sessione MTProto occupata, retry 1/8 tra 0.35s" "$work/out/waiter.err")" -eq 1 ] ||
    fail "the waiting start logs its pauses"
[ "$(count "rigenerata" "$work/out/waiter.err")" -eq 0 ] || fail "a locked session is never deleted"
wait "${pids[0]}" || fail "the holding start failed"
pids=()

# bot_access.db: version 1 with its three indexes.
run access access list || fail "access list"
python3 - "$QUIVERLY_DATA_DIR/bot_access.db" <<'EOF' || fail "bot_access.db schema"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
assert db.execute("PRAGMA user_version").fetchone()[0] == 1
names = sorted(r[0] for r in db.execute(
    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'bot_channel_access' AND name LIKE 'idx_%'"))
assert names == ["idx_bot_channel_access_bot", "idx_bot_channel_access_channel", "idx_bot_channel_access_sig"], names
EOF

# No token in any output, log or database of ours (the settings and the plug-in file hold it by design).
for f in "$work"/out/* "$QUIVERLY_DATA_DIR/bot_access.db"; do
    if grep -q -F -e "$token" -e "$secret" "$f"; then
        fail "the token appears in $(basename "$f")"
    fi
done
if [ -d "$QUIVERLY_DATA_DIR/logs" ] && grep -r -q -F -e "$secret" "$QUIVERLY_DATA_DIR/logs"; then
    fail "the token appears in a log file"
fi
echo "qvctl shell checks passed"
