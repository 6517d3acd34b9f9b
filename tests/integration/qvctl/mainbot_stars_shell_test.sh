#!/usr/bin/env bash
# Premium bought for Stars from a shell, as the bot's users do: the offer, the invoice, the payment applied
# once (also across a kill -9 while the database is locked), refused payments, and the reminders.
# Usage: mainbot_stars_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
export QUIVERLY_ROOT="$work/data"
export QUIVERLY_RES_DIR="$(cd "$(dirname "$0")/../../.." && pwd)/resources"
owner=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$owner" --first Owner >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot)
id_of() { "$tgsim" --json user show "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'; }
anna=$(id_of @anna)
carla=$(id_of @carla)

bot_dir="$QUIVERLY_ROOT/plugin/bot"
mkdir -p "$bot_dir"
python3 - "$bot_dir/config.json" "$token" <<'PY'
import json, sys
json.dump({"bot_token": sys.argv[2], "api_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef",
           "bot_name": "", "mode": "private", "stars_payments_enabled": True}, open(sys.argv[1], "w"))
PY
db=$("$qvctl" --json botdb init | python3 -c 'import json, sys; print(json.load(sys.stdin)["path"])')
"$qvctl" botdb pay product-set premium_1m --label "Premium 1 mese" --days 30 --stars 50 --enabled --sort 1 >/dev/null
"$qvctl" botdb pay product-set premium_3m --label "Premium 3 mesi" --days 90 --stars 120 --enabled --sort 2 >/dev/null
# anna and carla approved with role 1, the owner an administrator.
python3 - "$db" "$anna" "$carla" "$(id_of "$owner")" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for uid, name, role in ((sys.argv[2], "anna", 1), (sys.argv[3], "carla", 1), (sys.argv[4], "owner", 4)):
    db.execute("INSERT INTO users (telegram_id, first_name, username, status, banned, request_date, role) "
               "VALUES (?, ?, ?, 1, 0, '2026-01-01', ?)", (int(uid), name, name, role))
db.commit()
PY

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
kill_run() {
    kill -9 "$run_pid"
    wait "$run_pid" 2>/dev/null || true
    exec 3>&-
}
wait_for() {
    for _ in $(seq "${3:-200}"); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The chat as JSON into FILE (all, bot), once `python` condition COND on the bot's messages holds.
chat_until() {
    local as=$1 cond=$2 file=$3 tries=${4:-300}
    local me
    me=$(id_of "$as")
    for _ in $(seq "$tries"); do
        "$tgsim" --json messages @qv_main_bot --as "$as" --limit 100 >"$file.raw"
        if python3 - "$file.raw" "$me" "$file" "$cond" <<'PY'; then return 0; fi
import json, sys
msgs = list(reversed(json.load(open(sys.argv[1]))["messages"]))
bot = [m for m in msgs if m["sender"] != int(sys.argv[2])]
json.dump({"all": msgs, "bot": bot}, open(sys.argv[3], "w"))
count = lambda part: sum(1 for m in bot if part in m["text"])
invoices = [m for m in bot if m.get("invoice")]
sys.exit(0 if eval(sys.argv[4]) else 1)
PY
        sleep 0.1
    done
    fail "$as: the chat never met: $cond"
}
count_in() { python3 -c 'import json, sys; print(sum(1 for m in json.load(open(sys.argv[1]))["bot"] if sys.argv[2] in m["text"]))' "$1" "$2"; }
press() { "$tgsim" --json press @qv_main_bot "$2" --as "$1" "${@:3}" | python3 -c 'import json, sys; print(json.load(sys.stdin)["query_id"])'; }
user_field() { "$qvctl" --json botdb users show "$1" | python3 -c 'import json, sys; u = json.load(sys.stdin); u = u.get("user", u); print(u[sys.argv[1]])' "$2"; }
payment_status() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT status FROM bot_payments WHERE payload = ?", (sys.argv[2],)).fetchone()[0])' "$db" "$1"; }
balance() { "$qvctl" --json mainbot stars balance | python3 -c 'import json, sys; print(json.load(sys.stdin)["amount"])'; }

# An invoice for AS: /premium, then the plan button labelled LABEL; prints the invoice's id and payload.
invoice_for() {
    local as=$1 label=$2 tag=$3
    local before
    before=$("$tgsim" --json messages @qv_main_bot --as "$as" --limit 100 | python3 -c 'import json, sys; print(sum(1 for m in json.load(sys.stdin)["messages"] if m.get("invoice") and m["sender"] != int(sys.argv[1])))' "$(id_of "$as")")
    "$tgsim" post text @qv_main_bot /premium --as "$as" >/dev/null
    chat_until "$as" 'bot and "Listino automatico" in bot[-1]["text"]' "$work/out/$tag-offer.json"
    local offer button
    read -r offer button < <(python3 - "$work/out/$tag-offer.json" "$label" <<'PY'
import json, sys
last = json.load(open(sys.argv[1]))["bot"][-1]
for r, row in enumerate(last["buttons"]["inline"]):
    for c, b in enumerate(row):
        if b["text"] == sys.argv[2]:
            print(last["id"], f"{r + 1},{c + 1}")
PY
)
    [ -n "$button" ] || fail "$as: no button $label"
    press "$as" "$offer" --button "$button" >/dev/null
    chat_until "$as" "len(invoices) > $before" "$work/out/$tag-invoice.json"
    python3 -c 'import json, sys; i = [m for m in json.load(open(sys.argv[1]))["bot"] if m.get("invoice")][-1]; print(i["id"], i["invoice"]["payload"], i["invoice"]["amount"])' "$work/out/$tag-invoice.json"
}

start_run 1
for who in @anna @carla "$owner"; do
    "$tgsim" post text @qv_main_bot /start --as "$who" >/dev/null
done

# Anna's offer: the price list and the plan buttons with their tokens.
"$tgsim" post text @qv_main_bot /premium --as @anna >/dev/null
chat_until @anna 'count("Listino automatico") >= 1' "$work/out/offer.json"
python3 - "$work/out/offer.json" <<'PY' || fail "anna's offer"
import json, re, sys
last = [m for m in json.load(open(sys.argv[1]))["bot"] if "Listino automatico" in m["text"]][-1]
assert "💳 Listino automatico" in last["text"], last["text"]
first = last["buttons"]["inline"][0][0]
assert first["text"] == "1 mese · ⭐ 50 (0,50 €)", first
assert re.fullmatch(r"cfg:p:[0-9a-f]{24}", first["data"]), first
PY
read -r inv1 payload1 amount1 < <(invoice_for @anna "1 mese · ⭐ 50 (0,50 €)" a1)
[ "$amount1" = 50 ] || fail "the invoice is of 50 XTR ($amount1)"

"$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$inv1" >"$work/out/pay1.out" || fail "anna pays"
chat_until @anna 'count("Premium attivato") == 1' "$work/out/paid1.json"
[ "$(user_field "$anna" role)" = 2 ] || fail "anna is Premium"
python3 - "$("$qvctl" --json botdb users show "$anna")" <<'PY' || fail "30 days ahead"
import datetime, json, sys
u = json.loads(sys.argv[1]); u = u.get("user", u)
left = datetime.datetime.fromisoformat(u["premium_expires_at"]) - datetime.datetime.utcnow()
assert 29 < left.total_seconds() / 86400 <= 30.01, left
PY
[ "$(payment_status "$payload1")" = paid ] || fail "the payment is paid"
[ "$(balance)" = 50 ] || fail "the bot's balance is 50"

# The same invoice again: refused before the charge, one receipt, the balance unchanged.
if "$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$inv1" >"$work/out/pay2.out" 2>&1; then
    fail "a second payment of a paid invoice is refused"
fi
grep -qF "Pagamento non valido o prodotto non più disponibile." "$work/out/pay2.out" || fail "the refusal's text"
sleep 1
chat_until @anna 'count("Premium attivato") == 1' "$work/out/paid2.json"
[ "$(balance)" = 50 ] || fail "the balance stays 50"

# Carla gets an invoice, is banned, then pays: refused, nothing changes.
read -r invc payloadc amountc < <(invoice_for @carla "1 mese · ⭐ 50 (0,50 €)" c1)
"$qvctl" botdb users ban "$carla" on >/dev/null
if "$tgsim" stars pay --as @carla --bot @qv_main_bot --invoice "$invc" >"$work/out/payc.out" 2>&1; then
    fail "a banned payer is refused"
fi
[ "$(balance)" = 50 ] || fail "the balance stays 50 after carla"
[ "$(user_field "$carla" banned)" = 1 ] || fail "carla stays banned"
[ "$(user_field "$carla" role)" = 1 ] || fail "carla keeps role 1"

# Exactly once under a kill: the payment lands while the database is locked, the run is killed.
read -r inv3 payload3 amount3 < <(invoice_for @anna "3 mesi · ⭐ 120 (1,20 €)" a3)
expiry_before=$(user_field "$anna" premium_expires_at)
rm -f "$work/locked" "$work/release"
python3 - "$db" "$work/locked" "$work/release" <<'PY' &
import os, sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
conn.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)
conn.execute("ROLLBACK")
PY
lock_pid=$!
pids+=("$lock_pid")
for _ in $(seq 100); do [ -f "$work/locked" ] && break; sleep 0.1; done
"$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$inv3" >"$work/out/pay3.out" || fail "the payment under the lock"
sleep 2
kill_run
touch "$work/release"
wait "$lock_pid" 2>/dev/null || true
[ "$(payment_status "$payload3")" = pending ] || fail "still pending after the kill"
[ "$(user_field "$anna" premium_expires_at)" = "$expiry_before" ] || fail "the expiry is unchanged after the kill"

start_run 2
for _ in $(seq 600); do [ "$(payment_status "$payload3")" = paid ] && break; sleep 0.1; done
[ "$(payment_status "$payload3")" = paid ] || fail "the new run applies the payment"
chat_until @anna 'count("Piano: Premium 3 mesi") == 1' "$work/out/paid3.json"
check_once() {
    python3 - "$db" "$payload3" "$expiry_before" <<'PY' || fail "applied once ($1)"
import datetime, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
pid = db.execute("SELECT id FROM bot_payments WHERE payload = ?", (sys.argv[2],)).fetchone()[0]
assert db.execute("SELECT COUNT(*) FROM bot_wallet_ledger WHERE payment_id = ?", (pid,)).fetchone()[0] == 1
now = db.execute("SELECT premium_expires_at FROM users WHERE premium_expires_at IS NOT NULL AND role = 2").fetchone()[0]
gap = datetime.datetime.fromisoformat(now) - datetime.datetime.fromisoformat(sys.argv[3])
assert abs(gap.total_seconds() - 90 * 86400) < 5, gap
PY
}
check_once "first run"
kill_run
start_run 3
sleep 3
check_once "after a second kill"
chat_until @anna 'count("Piano: Premium 3 mesi") == 1' "$work/out/paid4.json"

# The reminders: six days, forty hours, the past.
set_expiry() {
    local iso
    iso=$(python3 -c 'import datetime, sys; print((datetime.datetime.utcnow() + datetime.timedelta(hours=float(sys.argv[1]))).isoformat())' "$1")
    "$qvctl" botdb users premium "$anna" --until "$iso" >/dev/null
}
premium_events() {
    echo premium-events >&3
    wait_for "$work/out/run3.out" '"command":"premium-events"' || fail "premium-events answers"
    sleep 0.5
}
set_expiry $((6 * 24))
premium_events
chat_until @anna 'count("⭐ Promemoria Premium") == 1' "$work/out/warn7.json"
premium_events
chat_until @anna 'count("⭐ Promemoria Premium") == 1' "$work/out/warn7b.json"
set_expiry 40
premium_events
chat_until @anna 'count("⚠️ Premium in scadenza") == 1' "$work/out/warn2.json"
python3 - "$work/out/warn2.json" <<'PY' || fail "the plan buttons of warn2"
import json, sys
last = [m for m in json.load(open(sys.argv[1]))["bot"] if "Premium in scadenza" in m["text"]][-1]
texts = [b["text"] for row in last["buttons"]["inline"] for b in row]
assert "1 mese · ⭐ 50 (0,50 €)" in texts and texts[-1] == "🆘 Apri ticket", texts
PY
set_expiry -1
premium_events
chat_until @anna 'count("⌛ Premium scaduto") == 1' "$work/out/expired.json"
[ "$(user_field "$anna" role)" = 1 ] || fail "anna is back to role 1"
stop_run

# The reads and tools of the users administration, with the configured token.
"$qvctl" --json mainbot stars transactions --limit 500 >"$work/out/transactions.json" || fail "stars transactions"
python3 -c 'import json, sys; t = json.load(open(sys.argv[1])); assert sorted(x["amount"] for x in t) == [50, 120], t' \
    "$work/out/transactions.json" || fail "two transactions, 50 and 120"
"$qvctl" --json mainbot stars profile "$anna" >"$work/out/profile.json" || fail "stars profile"
python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); assert p["username"] == "anna" and p["first_name"] == "Anna", p' \
    "$work/out/profile.json" || fail "anna's profile"
"$qvctl" --json mainbot stars price premium_3m >"$work/out/price.json" || fail "stars price"
python3 -c 'import json, sys; p = json.load(open(sys.argv[1])); assert (p["stars"], p["label"], p["compact"], p["period"]) == (120, "120 XTR (1,20 €)", "⭐ 120 (1,20 €)", "3 mesi"), p' \
    "$work/out/price.json" || fail "the price of premium_3m"
signed=$("$qvctl" --json mainbot stars payload "$anna" premium_1m | python3 -c 'import json, sys; print(json.load(sys.stdin)["payload"])')
"$qvctl" --json mainbot stars verify "$signed" >"$work/out/verify.json" || fail "a fresh payload verifies"
python3 -c 'import json, sys; v = json.load(open(sys.argv[1])); assert v == {"valid": True, "user_id": int(sys.argv[2]), "product_code": "premium_1m"}, v' \
    "$work/out/verify.json" "$anna" || fail "the payload's user and plan"
if "$qvctl" mainbot stars verify "${signed/premium_1m/premium_3m}" >/dev/null; then fail "a changed payload is invalid"; fi

# The Stars panel's refresh agrees with Telegram and the ledger; the cash register prices a promotion.
"$qvctl" --json botadmin stars refresh >"$work/out/refresh.json" || fail "stars refresh"
"$tgsim" --json stars balance @qv_main_bot >"$work/out/sim_balance.json" || fail "the simulator's balance"
python3 - "$work/out/refresh.json" "$work/out/sim_balance.json" "$work/out/transactions.json" <<'PY' || fail "the refresh's balance and ledger"
import json, sys
r = json.load(open(sys.argv[1]))
sim = json.load(open(sys.argv[2]))
sim_amount = sim.get("amount", sim.get("balance"))
total = sum(x["amount"] for x in json.load(open(sys.argv[3])))
assert r["ok"] is True and r["balance"]["amount"] == 170 == sim_amount == total, (r, sim, total)
assert r["ledger"]["db_paid"] == 170 and r["ledger"]["telegram_in"] == 170, r
assert r["ledger"]["unmatched"] == [] and r["ledger"]["missing"] == [], r
PY
"$qvctl" --json botadmin cash summary >"$work/out/cash.json" || fail "cash summary"
python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); assert c["paid_count"] == 2, c' "$work/out/cash.json" || fail "two paid payments"
"$qvctl" botadmin cash plan-set promo --days 30 --original-stars 1000 --offer '-20%' --enabled >/dev/null || fail "the promotion"
promo() {
    "$qvctl" --json botadmin cash summary | python3 -c 'import json, sys; p = [p for p in json.load(sys.stdin)["plans"] if p["code"] == "promo"][0]; print(p["stars"], "|", p["price_text"], "|", p["offer_text"])'
}
[ "$(promo)" = "800 | 800 XTR (EUR 8,00) | -20% · da 1.000 XTR (EUR 10,00)" ] || fail "the promotion's price ($(promo))"
"$qvctl" botadmin cash rate 0.02 >/dev/null || fail "the euro value"
[ "$(promo)" = "800 | 800 XTR (EUR 16,00) | -20% · da 1.000 XTR (EUR 20,00)" ] || fail "repriced ($(promo))"
grep -qF "$token" "$bot_dir/config.json" || fail "config.json keeps its token"

for f in "$work"/out/run*.err "$work"/out/*.json "$db"; do
    if grep -aqF "$token" "$f"; then fail "the token is in $(basename "$f")"; fi
done
echo "mainbot stars: ok"
