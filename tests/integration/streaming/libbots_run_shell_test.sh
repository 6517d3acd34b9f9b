#!/usr/bin/env bash
# The library bots running from a shell (qvctl libbots run) over a simulated Telegram, the account logged in
# through qvctl: a good bot and a refused token side by side; the app word for a user admitted nowhere and
# for one the main bot approved, a three-part episode with its request tag, the day's counter in UTC; no
# answer in a group; the delete right taken away and repaired with check-admin; a TV-app user revoked then
# joined; an episode trashed in the drive; the run killed during a delayed send, restarted on the same key,
# counting only the deliveries that arrived whole.
# Usage: libbots_run_shell_test.sh QV_STREAM_HARNESS QVCTL QV_TGSIM
set -euo pipefail

harness=$1
qvctl=$2
tgsim=$3
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

# The run's output and log join the harness's in a failure's report.
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/harness.err "$work"/run.out "$work"/run.err "$work"/msgs.json; do
        [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; grep -v ' - INFO - Configurazione' "$f" | tail -n 30 >&2; }
    done
    exit 1
}

data="$work/data"
mkdir -p "$data" "$work/in"
head -c 90000 /dev/urandom >"$work/in/Show (2020) - S01E01.mkv"
head -c 30000 /dev/urandom >"$work/in/Show (2020) - S01E02.mkv"
"$harness" --data-root "$data" --port 0 --fixture --bots 0 \
    --post-parts 3 "$work/in/Show (2020) - S01E01.mkv=/Serie/Show (2020)" \
    --post "$work/in/Show (2020) - S01E02.mkv=/Serie/Show (2020)" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 2
serie_folder=$(sed -n 's/^folder \([^ ]*\) \/Serie$/\1/p' "$work/harness.out")
[ -n "$serie_folder" ] || fail "the /Serie folder line"
stop_harness

export QUIVERLY_DATA_DIR="$data" QUIVERLY_TELEGRAM_SIM_DIR="$data/telegram-sim" QUIVERLY_TELEGRAM_BACKEND=sim
owner=+390000000099 # the harness's account
mdb="$data/quiverly_media.db"
ctl() { timeout 120 "$qvctl" "$@"; }
sim() { timeout 60 "$tgsim" "$@"; }
ms() { sqlite3 -cmd '.timeout 10000' "$mdb" "$1"; }
field() { python3 -c "import json, sys; print(json.load(sys.stdin)$1)"; }

# The account signs in through qvctl, as check-admin needs its stored session.
rm -f "$work/answers"
mkfifo "$work/answers"
"$qvctl" account login --phone "$owner" --api-id 24680 --api-hash 0123456789abcdef0123456789abcdef \
    <"$work/answers" >"$work/login.out" 2>"$work/login.err" &
login_pid=$!
exec 4>"$work/answers"
code=
for _ in $(seq 100); do
    code=$(sim --json code show --phone "$owner" 2>/dev/null |
        python3 -c 'import json, sys; c = json.load(sys.stdin); print(c["code"] if c["state"] == "active" else "")' \
            2>/dev/null || true)
    [ -n "$code" ] && break
    sleep 0.1
done
[ -n "$code" ] || fail "no login code was asked"
printf '%s\n' "$code" >&4
exec 4>&-
wait "$login_pid" || fail "account login: $(tail -n 5 "$work/login.err")"

sim user add --phone +390000000011 --first Anna --username anna >/dev/null
sim user add --phone +390000000012 --first Carla --username carla >/dev/null
A=$(sim --json user show @anna | field '["id"]')

# The main bot first (the settings' BOT_TOKEN, never a library bot); then b1 and a second bot whose token
# Telegram refuses, both in the settings and assigned to the library.
sim bot add --owner "$owner" --username main_bot | ctl bot add --primary >/dev/null 2>>"$work/bot_add.err" ||
    fail "bot add --primary"
good=$(sim bot add --owner "$owner" --username b1_bot)
bad=$(sim bot add --owner "$owner" --username b2_bot)
for token in "$good" "$bad"; do printf %s "$token" | ctl bot add >/dev/null 2>>"$work/bot_add.err" || fail "bot add"; done
B1=$(printf %s "$good" | ctl --json bot identity | field '["bot_key"]')
B2=$(printf %s "$bad" | ctl --json bot identity | field '["bot_key"]')
sim bot token @b2_bot --revoke >/dev/null
series=$(ctl --json media library add --name Serie --type series --folder "$serie_folder" | field '["id"]') ||
    fail "library add"
ctl --json media scan --library "$series" >"$work/scan.out" 2>"$work/scan.err" || fail "scan: $(tail -n 3 "$work/scan.err")"
ctl libbots sync >/dev/null || fail "libbots sync"
ctl libbots assign "$series" "$B1" >/dev/null || fail "assign b1"
ctl libbots assign "$series" "$B2" --additional >/dev/null || fail "assign b2"

episode=$(ms "SELECT id FROM media_items WHERE library_id = $series AND EXISTS (SELECT 1 FROM media_item_parts p WHERE p.item_id = media_items.id)")
single=$(ms "SELECT id FROM media_items WHERE library_id = $series AND type = 'episode' AND id <> $episode AND COALESCE(file_message_id, '') <> '' LIMIT 1")
[ -n "$episode" ] && [ -n "$single" ] || fail "the two episodes: $(ms 'SELECT id, type, title FROM media_items')"
read -r channel part1 < <(ms "SELECT channel_id, message_id FROM media_item_parts WHERE item_id = $episode ORDER BY part_index LIMIT 1" | tr '|' ' ')
read -r single_channel single_msg < <(ms "SELECT file_channel_id, file_message_id FROM media_items WHERE id = $single" | tr '|' ' ')
bare=${channel#-100}
sim admin set "$channel" @b1_bot --rights post,edit,delete >/dev/null || fail "b1 admin of the channel"

# Anna is approved for the main bot; Carla is admitted nowhere.
ctl botdb users request "$A" --bot main --first Anna --username anna >/dev/null || fail "anna known"
ctl botdb users role "$A" 1 >/dev/null || fail "anna registered"
bdb=$(python3 -c 'import glob, sys; print((glob.glob(sys.argv[1] + "/**/bot_manager.db", recursive=True) + [""])[0])' "$data")
bs() { sqlite3 -cmd '.timeout 10000' "$bdb" "$1"; }
bs "UPDATE users SET status = 1, banned = 0 WHERE telegram_id = $A"
today() { date -u +%Y-%m-%d; }
day_count() { bs "SELECT COALESCE(SUM(tot), 0) FROM download_stat WHERE user_id = $A AND date = '$(today)'"; }

run_pid=
start_run() {
    rm -f "$work/fifo"
    mkfifo "$work/fifo"
    "$qvctl" libbots run <"$work/fifo" >"$work/run.out" 2>>"$work/run.err" &
    run_pid=$!
    exec 3>"$work/fifo"
    for _ in $(seq 300); do
        grep -qF '"state":"running"' "$work/run.out" 2>/dev/null && return 0
        kill -0 "$run_pid" 2>/dev/null || fail "libbots run ended: $(tail -n 5 "$work/run.err")"
        sleep 0.1
    done
    fail "libbots run reaches running: $(cat "$work/run.out")"
}
stop_run() {
    echo stop >&3
    wait "$run_pid" || fail "libbots run ended badly"
    exec 3>&-
    run_pid=
}
# The bot's messages to USER after the first SKIP, as "text|document name" lines.
from_bot() {
    sim --json messages @b1_bot --as "@$1" --limit 100 >"$work/msgs.json"
    python3 - "$work/msgs.json" "$2" <<'PY'
import json, sys
msgs = sorted((m for m in json.load(open(sys.argv[1]))["messages"] if not m["out"]), key=lambda m: m["id"])
for m in msgs[int(sys.argv[2]):]:
    media = m.get("media") or {}
    print(m["text"].replace("\n", " ") + "|" + (media.get("name", "") if media.get("type") == "document" else ""))
PY
}
count_from_bot() { from_bot "$1" 0 | wc -l; }
wait_from_bot() { # USER SKIP N: the N messages after the first SKIP
    for _ in $(seq 300); do
        [ "$(from_bot "$1" "$2" | wc -l)" -ge "$3" ] && { sleep 0.3; from_bot "$1" "$2"; return 0; }
        sleep 0.1
    done
    fail "$1 got fewer than $3 new message(s) from b1: $(from_bot "$1" "$2")"
}
ask() { sim post text @b1_bot "$2" --as "@$1" >/dev/null; }

start_run
cleanup_run() { [ -n "$run_pid" ] && kill -9 "$run_pid" 2>/dev/null || true; }
trap 'cleanup_run; cleanup' EXIT
python3 - "$work/run.out" "$B1" "$B2" <<'PY' || fail "the state lines: $(cat "$work/run.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
bots = {l["bot_key"]: l for l in lines if "bot_key" in l}
assert bots[sys.argv[2]]["status"] == "running", bots
assert bots[sys.argv[3]]["status"] == "error" and bots[sys.argv[3]]["error"], bots
PY
ctl --json libbots list >"$work/list.json" || fail "libbots list"
python3 - "$work/list.json" "$B1" "$B2" <<'PY' || fail "libbots list: $(cat "$work/list.json")"
import json, sys
rows = {r["bot_key"]: r for r in json.load(open(sys.argv[1]))}
assert rows[sys.argv[2]]["last_status"] == "running", rows[sys.argv[2]]
assert rows[sys.argv[3]]["last_status"] == "error" and rows[sys.argv[3]]["last_error"], rows[sys.argv[3]]
PY

pending="Richiesta inviata. Attendi approvazione dall'amministratore."
ask carla /start
wait_from_bot carla 0 1 >/dev/null
c0=$(count_from_bot carla)
ask carla "/login qvapk"
[ "$(wait_from_bot carla "$c0" 1)" = "$pending|" ] || fail "carla's login"
ask carla "/file qvsrc:$bare:$part1 qvapk"
[ "$(wait_from_bot carla $((c0 + 1)) 1)" = "$pending|" ] || fail "carla's app request"
sleep 1
[ "$(from_bot carla "$c0" | grep -c '|.\+$' || true)" = 0 ] || fail "a document reached carla"

ask anna /start
wait_from_bot anna 0 1 >/dev/null
a0=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1 qvapk qvreq:abcdEFGH12"
wait_from_bot anna "$a0" 4 >"$work/anna.txt"
head -n 1 "$work/anna.txt" | grep -q '^Invio multipart: .* (3 parti)\.|$' || fail "the notice: $(cat "$work/anna.txt")"
for i in 1 2 3; do
    sed -n "$((i + 1))p" "$work/anna.txt" | grep -q "QVREQ:abcdEFGH12:$i:3|.\+" || fail "part $i: $(cat "$work/anna.txt")"
done
[ "$(day_count)" = 1 ] || fail "the day's counter after the episode: $(day_count)"

# A group where b1 is a member: no answer, the firewall logged.
group=$(sim channel add --owner "$owner" --title Gruppo --megagroup)
sim member add "$group" @b1_bot >/dev/null
sim member add "$group" @anna >/dev/null
sim post text "$group" /start --as @anna >/dev/null
for _ in $(seq 100); do grep -q "library.firewall" "$work/run.err" && break; sleep 0.1; done
grep -q "library.firewall" "$work/run.err" || fail "no library.firewall line"
sleep 1
sim --json messages "$group" --as @anna --limit 50 >"$work/group.json"
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["messages"]; assert all(x["sender"] == int(sys.argv[2]) or x.get("service") for x in m), m' \
    "$work/group.json" "$A" || fail "b1 answered in the group"

# The delete right taken away: refused; check-admin repairs it through the account; served again.
sim admin set "$channel" @b1_bot --rights post,edit >/dev/null
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
wait_from_bot anna "$n" 1 | grep -qF "admin ma mancano modifica/eliminazione messaggi" || fail "the rights refusal: $(from_bot anna "$n")"
ctl libbots check-admin "$series" "$B1" --timeout 60 >"$work/admin.json" || fail "check-admin: $(cat "$work/admin.json")"
python3 -c 'import json, sys; o = json.load(open(sys.argv[1])); assert o["ok"] and sum(d["fixed"] for d in o["details"]) >= 1, o' \
    "$work/admin.json" || fail "check-admin fixed nothing: $(cat "$work/admin.json")"
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
[ "$(wait_from_bot anna "$n" 4 | grep -c '|.\+$')" = 3 ] || fail "served after the repair: $(from_bot anna "$n")"
[ "$(day_count)" = 2 ] || fail "the day's counter after the repair: $(day_count)"

# Anna as a TV-app user revoked on the channel, then joined.
ctl tvadmin init >/dev/null || fail "tvadmin init"
uuid=$(ctl tvadmin user upsert --telegram-id "$A" --username anna) || fail "user upsert"
ctl tvadmin permission set "$uuid" "$channel" revoked >/dev/null || fail "revoked"
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
wait_from_bot anna "$n" 1 | grep -qF "utente senza accesso alla libreria/canale" || fail "the revoked refusal: $(from_bot anna "$n")"
ctl tvadmin permission set "$uuid" "$channel" joined >/dev/null || fail "joined"
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
[ "$(wait_from_bot anna "$n" 4 | grep -c '|.\+$')" = 3 ] || fail "served once joined: $(from_bot anna "$n")"
[ "$(day_count)" = 3 ] || fail "the day's counter once joined: $(day_count)"

# The single episode trashed in the drive: refused, nothing sent.
ctl fm rm --message "$single_msg" --channel "$single_channel" >/dev/null || fail "fm rm"
n=$(count_from_bot anna)
ask anna "/file $single"
[ "$(wait_from_bot anna "$n" 1)" = "Errore invio file: FileNotFoundError: File non più presente nel drive.|" ] ||
    fail "the trashed episode: $(from_bot anna "$n")"
sleep 1
[ "$(from_bot anna "$n" | wc -l)" = 1 ] || fail "something was sent for the trashed episode"

# kill -9 while a part's send waits: the next run starts b1 on the same key; Anna's next request arrives
# whole, and the counter counts only the deliveries whose every part arrived.
keys_of_b1() { sim --json session list @b1_bot | python3 -c 'import json, sys; print(sorted(s["key"] for s in json.load(sys.stdin)))'; }
keys_before=$(keys_of_b1)
sim faults add --method messages.sendMedia --action delay:5000 >/dev/null
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
wait_from_bot anna "$n" 1 | grep -q '^Invio multipart: ' || fail "the notice before the kill"
kill -9 "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=
exec 3>&-
sim faults clear >/dev/null
[ "$(from_bot anna "$n" | grep -c ':3:3|.\+$' || true)" = 0 ] || fail "the killed delivery arrived whole"
[ "$(day_count)" = 3 ] || fail "the killed delivery was counted: $(day_count)"
start_run
[ "$(keys_of_b1)" = "$keys_before" ] || fail "a new key for b1: $(sim session list @b1_bot)"
# Whatever the new run takes up again of the killed one's updates ends first: no new message for 3 s.
last=-1
for _ in $(seq 40); do
    now=$(count_from_bot anna)
    [ "$now" = "$last" ] && break
    last=$now
    sleep 3
done
n=$(count_from_bot anna)
ask anna "/file qvsrc:$bare:$part1"
wait_from_bot anna "$n" 4 >"$work/again.txt"
head -n 1 "$work/again.txt" | grep -q '^Invio multipart: ' || fail "the request after the restart: $(cat "$work/again.txt")"
[ "$(sed -n 2,4p "$work/again.txt" | grep -c '|.\+$')" = 3 ] || fail "not whole after the restart: $(cat "$work/again.txt")"
sleep 1
whole=$(from_bot anna 0 | grep -c ':3:3|.\+$')
[ "$(day_count)" = "$whole" ] || fail "the day's counter $(day_count) against $whole whole deliveries"
stop_run
if grep -Eq "AddressSanitizer|LeakSanitizer|runtime error:" "$work/run.err"; then fail "sanitizer report in libbots run"; fi
echo "PASS: library bots run from a shell: deliveries, refusals, repair, revoke, trash and a killed run"
