#!/usr/bin/env bash
# The bot's people and money from a shell: a stranger's invoice, a completion applied once (also by eight
# processes at once, three of them killed), a wrong amount, staff and banned payers.
# Usage: botdb_people_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/shell_work.sh"

db="$QUIVERLY_DATA_DIR/plugin/bot/bot_manager.db"
q() { "$qvctl" "$@" 2>>"$work/out/stderr"; }
json_get() { python3 -c 'import json,sys; v=json.load(sys.stdin); print(eval("v"+sys.argv[1]))' "$1"; }
sql() { sqlite3 "$db" "$1"; }

q botdb pay product-set premium_1m --stars 50 --enabled >"$work/out/plan.out" || fail "product-set"
[ "$(json_get '["duration_days"]' <"$work/out/plan.out")" = 30 ] || fail "the default plan lost its 30 days"
q botdb pay invoice --user 42 --product premium_1m --payload P1 --stars 50 --first Eve >/dev/null || fail "invoice"
[ "$(q --json botdb users show 42 | json_get '["status"]')" = 0 ] || fail "an invoice approved a stranger"
q --json botdb pay complete P1 --charge c1 --amount 50 >"$work/out/first.out" || fail "complete"
[ "$(json_get '["activated"]' <"$work/out/first.out")" = True ] || fail "the first completion did not activate"
q --json botdb pay complete P1 --charge c1 --amount 50 >"$work/out/second.out" || fail "complete again"
[ "$(json_get '["activated"]' <"$work/out/second.out")" = False ] || fail "the second completion activated"
[ "$(sql "SELECT COUNT(*) FROM bot_wallet_ledger")" = 1 ] || fail "more than one ledger row"

# A wrong amount: failed, no Premium.
q botdb pay invoice --user 43 --product premium_1m --payload P2 --stars 50 --first Bob >/dev/null || fail "invoice 2"
q --json botdb pay complete P2 --charge c2 --amount 49 >"$work/out/wrong.out" || fail "complete 2"
[ "$(json_get '["payment"]["status"]' <"$work/out/wrong.out")" = failed ] || fail "a wrong amount did not fail"
[ "$(q --json botdb users show 43 | json_get '["role"]')" = 1 ] || fail "a wrong amount gave Premium"

# An administrator keeps role 4; a banned payer stays banned.
q botdb users request 50 --bot k --first Admin >/dev/null && q botdb users role 50 4 >/dev/null || fail "admin"
q botdb users request 51 --bot k --first Ban >/dev/null && q botdb users ban 51 on >/dev/null || fail "ban"
q botdb pay invoice --user 50 --product premium_1m --payload PA --stars 50 >/dev/null || fail "invoice admin"
q botdb pay invoice --user 51 --product premium_1m --payload PB --stars 50 >/dev/null || fail "invoice banned"
q botdb pay complete PA --charge ca --amount 50 >/dev/null && q botdb pay complete PB --charge cb --amount 50 >/dev/null ||
    fail "complete staff"
[ "$(q --json botdb users show 50 | json_get '["role"]')" = 4 ] || fail "an administrator who paid lost role 4"
[ "$(q --json botdb users show 51 | json_get '["banned"]')" = 1 ] || fail "a payment lifted a ban"

# Eight completions of one payload at once, three killed: one payment, one ledger row, the price once.
q botdb pay invoice --user 44 --product premium_1m --payload P3 --stars 50 >/dev/null || fail "invoice 3"
racers=()
for i in 1 2 3 4 5 6 7 8; do
    "$qvctl" botdb pay complete P3 --charge c3 --amount 50 >"$work/out/race$i.out" 2>/dev/null &
    racers+=($!)
    pids+=($!)
done
kill -9 "${racers[0]}" "${racers[3]}" "${racers[6]}" 2>/dev/null || true
for pid in "${racers[@]}"; do wait "$pid" 2>/dev/null || true; done
[ "$(sql "SELECT COUNT(*) FROM bot_payments WHERE payload = 'P3' AND status = 'paid'")" = 1 ] || fail "P3 not paid once"
[ "$(sql "SELECT COUNT(*) FROM bot_wallet_ledger l JOIN bot_payments p ON p.id = l.payment_id WHERE p.payload = 'P3'")" = 1 ] ||
    fail "P3 has not one ledger row"
[ "$(sql "SELECT total_paid_stars FROM bot_wallets WHERE user_id = 44")" = 50 ] || fail "the wallet is not the price"
[ "$(cat "$work"/out/race*.out | grep -c '^activated')" -le 1 ] || fail "more than one process activated P3"
[ "$(sql "PRAGMA integrity_check")" = ok ] || fail "integrity_check"

# The administrators' notices and a ticket.
q botdb notify add registration "Nuova richiesta" "Ann" --ref 42 >/dev/null || fail "notify add"
q botdb notify add registration "Nuova richiesta" "Bob" --ref 43 >/dev/null || fail "notify add 2"
q botdb notify add ticket "Ticket" "help" --ref 7 >/dev/null || fail "notify add ticket"
[ "$(q botdb notify count --kind registration)" = 2 ] || fail "notify count is not 2"
[ "$(q botdb notify read --kind registration)" = 0 ] || fail "notify read --kind left some unread"
[ "$(q botdb notify count)" = 1 ] || fail "the ticket notice was marked too"
[ "$(q botdb notify read --ref ticket 7)" = 0 ] || fail "notify read --ref"
ticket=$(q botdb ticket open 42 "aiuto" --bot k)
q botdb ticket message "$ticket" 42 >/dev/null || fail "ticket message"
[ "$(q --json botdb ticket show "$ticket" | json_get '["unread_admin_count"]')" = 2 ] || fail "ticket unread not 2"
[ "$(q --json botdb ticket close "$ticket" | json_get '["status"]')" = closed ] || fail "ticket close"

# The management snapshot: four tables, never the token.
token="5550001234:AAFshellSnapshotSecret"
mkdir -p "$QUIVERLY_DATA_DIR/plugin/bot"
printf '{"bot_token": "%s"}' "$token" >"$QUIVERLY_DATA_DIR/plugin/bot/config.json"
export QUIVERLY_ROOT="$QUIVERLY_DATA_DIR"
q botdb snapshot "$work/snap.db" >/dev/null || fail "snapshot"
[ "$(sqlite3 "$work/snap.db" "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'bot_mgmt_%' AND type = 'table'")" = 4 ] ||
    fail "the snapshot has not four tables"
[ "$(sqlite3 "$work/snap.db" "SELECT COUNT(*) FROM bot_mgmt_registry")" = 1 ] || fail "no registry row"
[ "$(grep -c "$token" "$work/snap.db" || true)" = 0 ] || fail "the token is in the snapshot"
q botdb snapshot "$work/snap.db" --no-users >/dev/null || fail "snapshot --no-users"
[ "$(sqlite3 "$work/snap.db" "SELECT COUNT(*) FROM sqlite_master WHERE name = 'bot_mgmt_users'")" = 0 ] ||
    fail "--no-users left bot_mgmt_users"
unset QUIVERLY_ROOT

# Bad arguments exit 2, failures 1.
set +e
q botdb users ban 42 maybe >/dev/null 2>&1; [ $? = 2 ] || fail "a bad argument did not exit 2"
q botdb users show 999 >/dev/null 2>&1; [ $? = 1 ] || fail "a missing user did not exit 1"
q botdb notify read --ids 1,x >/dev/null 2>&1; [ $? = 2 ] || fail "a bad notice id did not exit 2"
set -e
echo ok
