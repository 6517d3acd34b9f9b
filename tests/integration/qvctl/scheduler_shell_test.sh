#!/usr/bin/env bash
# Bot leases across real processes: two qvctl processes race for one bot, and a recovery spares the lease
# of a live process until that process is killed by its id.
# Usage: scheduler_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/shell_work.sh"
db="$QUIVERLY_DATA_DIR/bot_access.db"

# max_active_per_bot 0 lets the admission check pass: only the file's one-active-lease rule decides.
"$qvctl" --json scheduler config --set '{"plugins": {"download": {"max_active_per_bot": 0}}}' >"$work/out/config.out" 2>"$work/out/config.err" ||
    fail "scheduler config --set"
python3 -c 'import json, sys; assert json.load(sys.stdin)["plugins"]["download"]["max_active_per_bot"] == 0' <"$work/out/config.out" ||
    fail "the configuration was not saved"

race=(lease acquire --bot-sig racer --plugin download --operation fetch --hold-ms 400)
refusals=0
for round in $(seq 1 12); do
    "$qvctl" --json "${race[@]}" >"$work/out/a$round.out" 2>"$work/out/a$round.err" &
    pa=$!
    "$qvctl" --json "${race[@]}" >"$work/out/b$round.out" 2>"$work/out/b$round.err" &
    pb=$!
    pids=("$pa" "$pb")
    wait "$pa" && ra=0 || ra=$?
    wait "$pb" && rb=0 || rb=$?
    pids=()
    for side in a b; do
        rc=$ra
        [ "$side" = b ] && rc=$rb
        if [ "$rc" -eq 3 ]; then
            refusals=$((refusals + 1))
            last=$(tail -n 1 "$work/out/$side$round.err")
            case "$last" in
            *"Bot non disponibile per download/fetch su -: limite bot") ;;
            *) fail "round $round: a refusal must end with limite bot, got: $last" ;;
            esac
        elif [ "$rc" -ne 0 ]; then
            fail "round $round: exit $rc"
        fi
    done
done
[ "$refusals" -ge 1 ] || fail "twelve rounds without one refusal: the processes never met"
python3 - "$work/out" <<'EOF2' || fail "two holders at once"
import glob, json, sys
spans = []
for name in glob.glob(sys.argv[1] + "/[ab]*.out"):
    text = open(name).read().strip()
    if text:
        lease = json.loads(text)
        spans.append((lease["acquired_ms"], lease["held_until_ms"], name))
spans.sort()
for before, after in zip(spans, spans[1:]):
    assert after[0] >= before[1], (before, after)
assert len(spans) >= 12, spans
EOF2
python3 - "$db" <<'EOF2' || fail "the race left a lease active"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
assert db.execute("SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'").fetchone()[0] == 0
assert db.execute("SELECT COUNT(DISTINCT status) FROM bot_operation_leases").fetchone()[0] == 1
EOF2

# A live holder keeps its lease through a recovery; once it is killed, the next recovery closes it.
"$qvctl" lease acquire --bot-sig holder --plugin upload --operation send_file --hold-ms 600000 \
    >"$work/out/holder.out" 2>"$work/out/holder.err" &
holder=$!
pids=("$holder")
for _ in $(seq 1 300); do
    grep -q "bot_operation_start" "$work/out/holder.err" && break
    sleep 0.1
done
grep -q "bot_operation_start" "$work/out/holder.err" || fail "the holder did not take its lease"

lease_status() {
    python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(
        "SELECT status FROM bot_operation_leases WHERE identity_key = ?", ("bot_sig:holder",)).fetchone()[0])' "$db"
}

"$qvctl" --json lease recover --plugin upload --operation send_file >"$work/out/spare.out" 2>"$work/out/spare.err" ||
    fail "lease recover"
[ "$(cat "$work/out/spare.out")" = '{"recovered_leases":0}' ] || fail "a live holder's lease was recovered"
[ "$(lease_status)" = active ] || fail "the live lease is no longer active"

kill -9 "$holder"
wait "$holder" 2>/dev/null || true
pids=()
"$qvctl" --json lease recover --plugin upload --operation send_file >"$work/out/close.out" 2>"$work/out/close.err" ||
    fail "lease recover after the kill"
[ "$(cat "$work/out/close.out")" = '{"recovered_leases":1}' ] || fail "the dead holder's lease was not recovered"
[ "$(lease_status)" = interrupted ] || fail "the recovered lease is not interrupted"
echo "scheduler shell checks passed ($refusals refusals in 12 rounds)"
