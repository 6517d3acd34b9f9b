#!/usr/bin/env bash
# A bot's end users played from a shell: formatted texts, an invoice paid in Stars through the Bot API face
# of `qv-tgsim serve` (answered with curl), a payment whose server died before the answer, drafts behind
# their switch, and a block.
set -u
source "$(dirname "$0")/tgsim_shell_common.sh"

"$tgsim" user add --phone +390000000011 --first Anna --username anna >/dev/null || fail "user anna"
"$tgsim" user add --phone +390000000012 --first Carla --username carla >/dev/null || fail "user carla"
token=$("$tgsim" bot add --owner "$owner" --username qv_main_bot) || fail "bot add"
anna=$("$tgsim" --json user show @anna | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')

serve_pid=
start_serve() {
    rm -f "$QUIVERLY_TELEGRAM_SIM_DIR/botapi.port"
    "$tgsim" serve --port 0 --botapi-port 0 >"$work/serve.out" 2>"$work/serve.err" &
    serve_pid=$!
    # The port file comes before the printed lines: wait for both.
    for _ in $(seq 1 200); do
        [ -s "$QUIVERLY_TELEGRAM_SIM_DIR/botapi.port" ] && grep -q '^botapi http://127.0.0.1:' "$work/serve.out" &&
            break
        sleep 0.05
    done
    grep -q '^botapi http://127.0.0.1:' "$work/serve.out" || fail "serve printed no botapi line: $(cat "$work/serve.out")"
    api="http://127.0.0.1:$(cat "$QUIVERLY_TELEGRAM_SIM_DIR/botapi.port")/bot$token"
}
stop_serve() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
    serve_pid=
}
trap 'stop_serve; rm -rf "$work"' EXIT
post() { curl -s -H 'Content-Type: application/json' -d "$2" "$api/$1"; }
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$@"; }

start_serve

# Markdown: a bold and a text_url entity at their UTF-16 offsets.
"$tgsim" send --as @anna --to @qv_main_bot '**ciao** [x](https://e.example)' --parse markdown >/dev/null ||
    fail "markdown send"
entities=$("$tgsim" --json messages @qv_main_bot --as @anna --limit 1 | field 'd["messages"][0]["entities"]')
[ "$entities" = "[{'length': 4, 'offset': 0, 'type': 'bold'}, {'length': 1, 'offset': 5, 'type': 'text_url', 'url': 'https://e.example'}]" ] ||
    fail "entities: $entities"
# Mis-nested HTML is refused and adds nothing.
before=$("$tgsim" --json messages @qv_main_bot --as @anna | field 'd["total"]')
status=0
"$tgsim" send --as @anna --to @qv_main_bot '<b>x<i>y</b></i>' --parse html 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "mis-nested HTML: status $status"
grep -q "can't parse entities" "$work/err" || fail "no parse error: $(cat "$work/err")"
after=$("$tgsim" --json messages @qv_main_bot --as @anna | field 'd["total"]')
[ "$before" = "$after" ] || fail "a refused send added a message"

invoice() { # sends an invoice of $1 Stars to Anna; prints its id as she sees it
    post sendInvoice "{\"chat_id\":$anna,\"title\":\"Premium\",\"description\":\"Un mese\",\"payload\":\"prem:$1\",\"provider_token\":\"\",\"currency\":\"XTR\",\"prices\":[{\"label\":\"mese\",\"amount\":$1}]}" |
        field 'd["ok"]' | grep -q True || fail "sendInvoice"
    "$tgsim" --json messages @qv_main_bot --as @anna --limit 1 | field 'd["messages"][0]["id"]'
}
offset=0
next_query() { # polls until a pre-checkout query comes, confirming what it read; sets $query
    for _ in $(seq 1 20); do
        answer=$(curl -s "$api/getUpdates?offset=$offset&timeout=2")
        query=$(echo "$answer" | field '"".join([u["pre_checkout_query"]["id"] for u in d["result"] if "pre_checkout_query" in u][:1])')
        offset=$(echo "$answer" | field 'max([u["update_id"] + 1 for u in d["result"]] + [int(sys.argv[2])])' "$offset")
        [ -n "$query" ] && return 0
    done
    return 1
}

# An invoice sent with curl, paid while curl answers ok.
first=$(invoice 50)
"$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$first" >"$work/pay1" 2>&1 &
pay=$!
next_query || fail "no pre-checkout query"
post answerPreCheckoutQuery "{\"pre_checkout_query_id\":\"$query\",\"ok\":true}" | grep -q '"ok":true' || fail "answer"
wait $pay || fail "stars pay: $(cat "$work/pay1")"
[ "$("$tgsim" --json stars balance @qv_main_bot)" = '{"balance":50}' ] || fail "balance after one payment"
[ "$("$tgsim" --json stars transactions @qv_main_bot | field 'len(d["transactions"])')" = 1 ] || fail "one transaction"

# The server dies once the query reached getUpdates, before any answer: no payment, and after a restart
# the late answer is refused.
second=$(invoice 50)
"$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$second" >"$work/pay2" 2>&1 &
pay=$!
next_query || fail "no second pre-checkout query"
late=$query
kill -9 "$serve_pid"
wait "$serve_pid" 2>/dev/null
serve_pid=
if wait $pay; then fail "a payment without an answer went through"; fi
grep -q "pre-checkout senza risposta" "$work/pay2" || fail "stars pay said: $(cat "$work/pay2")"
start_serve
post answerPreCheckoutQuery "{\"pre_checkout_query_id\":\"$late\",\"ok\":true}" | grep -q QUERY_ID_INVALID ||
    fail "the late answer was taken"
third=$(invoice 50)
"$tgsim" stars pay --as @anna --bot @qv_main_bot --invoice "$third" >"$work/pay3" 2>&1 &
pay=$!
next_query || fail "no third pre-checkout query"
[ "$query" != "$late" ] || fail "the third payment met the second query"
post answerPreCheckoutQuery "{\"pre_checkout_query_id\":\"$query\",\"ok\":true}" >/dev/null
wait $pay || fail "third payment: $(cat "$work/pay3")"
[ "$("$tgsim" --json stars balance @qv_main_bot)" = '{"balance":100}' ] || fail "balance after two payments"
[ "$("$tgsim" --json stars transactions @qv_main_bot | field 'len(d["transactions"])')" = 2 ] || fail "two transactions"
payments=$("$tgsim" --json messages @qv_main_bot --as @anna |
    field 'len([m for m in d["messages"] if m.get("service") and m["service"]["action"] == "messageActionPaymentSent"])')
[ "$payments" = 2 ] || fail "successful_payment messages: $payments"

# Drafts answer "method not found" until their switch is on.
draft="{\"chat_id\":$anna,\"draft_id\":1,\"text\":\"sto scrivendo\"}"
post sendMessageDraft "$draft" | grep -q '"description":"Not Found: method not found"' || fail "draft with the switch off"
"$tgsim" botapi features --drafts on >/dev/null || fail "botapi features"
post sendMessageDraft "$draft" | grep -q '"ok":true' || fail "draft with the switch on"
"$tgsim" activity @qv_main_bot --as @anna | grep -q "draft sto scrivendo" || fail "activity shows no draft"

# A user who blocked the bot gets nothing from it.
"$tgsim" send --as @carla --to @qv_main_bot /start >/dev/null || fail "carla's start"
"$tgsim" block --as @carla @qv_main_bot >/dev/null || fail "block"
if "$tgsim" post text @carla x --as @qv_main_bot 2>"$work/err"; then fail "a blocked bot could write"; fi
grep -q USER_IS_BLOCKED "$work/err" || fail "no USER_IS_BLOCKED: $(cat "$work/err")"
"$tgsim" unblock --as @carla @qv_main_bot >/dev/null || fail "unblock"
"$tgsim" post text @carla x --as @qv_main_bot >/dev/null || fail "a send after the unblock"
echo ok
