#!/usr/bin/env bash
# The STRM mirrors through `qvctl strm`, as the Gestione STRM page keeps them: a folder of 20 000 video rows
# mirrored, a sync killed with SIGKILL and run again to its end, a SIGTERM stop, and a destination that
# cannot be made.
# Usage: strm_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

strm() {
    local name=$1
    shift
    timeout 600 "$qvctl" strm "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

strm_count() { find "$1" -name '*.strm' 2>/dev/null | wc -l; }

fm init init || fail "fm init"
fm mkdir mkdir Film || fail "mkdir"
f=$(cat "$work/out/mkdir.out")
q "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
   INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, status)
   SELECT i, '-1001', 1000, 'video' || i || '.mkv', '2024', '$f', 'file', 'active' FROM n"
[ "$(q "SELECT COUNT(*) FROM files WHERE parent_id = '$f'")" = 20000 ] || fail "20 000 rows"

strm list0 list || fail "strm list with no mirror"
grep -qx "no STRM mirror" "$work/out/list0.out" || fail "no mirror yet"
out="$work/media/Film"
strm add add --folder "$f" --dest "$out" || fail "strm add"
grep -qx "mirror 1 added" "$work/out/add.out" || fail "the first mirror is number 1"
strm add2 add --folder "$f" --dest "$out/" || fail "strm add again"
strm nofolder add --folder 9999999999 --dest "$out" && fail "an unknown folder is refused"
grep -q "unknown folder id" "$work/out/nofolder.err" || fail "the unknown folder is named"
grep -qx "mirror already there" "$work/out/add2.out" || fail "the same pair is one mirror"
strm an0 analyze 1 || fail "strm analyze before a sync"
grep -q "^1\. Da sincronizzare (STRM 0/20000, mancanti 20000," "$work/out/an0.out" || fail "a new mirror is to sync"

# A sync killed mid-run leaves what it wrote; the next one ends and leaves one STRM file per row.
"$qvctl" strm sync 1 >"$work/out/killed.out" 2>"$work/out/killed.err" &
killed=$!
pids+=("$killed")
for _ in $(seq 1 600); do
    [ "$(strm_count "$out")" -ge 50 ] && break
    kill -0 "$killed" 2>/dev/null || break
    sleep 0.1
done
kill -9 "$killed" 2>/dev/null || fail "the sync ended before it could be killed"
wait "$killed" 2>/dev/null || true
partial=$(strm_count "$out")
[ "$partial" -lt 20000 ] || fail "the killed sync had already ended"
strm sync sync || fail "the second sync"
# What the killed run wrote whole is kept; the rest is written now.
grep -qx "Creati: $((20000 - partial))" "$work/out/sync.out" && grep -qx "Saltati: $partial" "$work/out/sync.out" ||
    fail "the sync's counters after $partial files: $(cat "$work/out/sync.out")"
grep -qx "Errori: 0" "$work/out/sync.out" || fail "no error"
grep -q "100% strm sync 1: 20000/20000" "$work/out/sync.err" || fail "progress to the total"
strm an1 analyze || fail "strm analyze"
grep -q "^1\. Sincronizzato (STRM 20000/20000, mancanti 0, non validi 0, obsoleti 0" "$work/out/an1.out" ||
    fail "the mirror is in step"
[ "$(strm_count "$out")" = 20000 ] || fail "one STRM file per row: $(strm_count "$out")"
[ "$(find "$out" -name '*.strm' -printf '%f\n' | sort -u | wc -l)" = 20000 ] || fail "no name twice"
[ -z "$(find "$out" -name '.*.tmp')" ] || fail "a write the kill cut short leaves nothing behind"

# SIGTERM stops a sync: exit 1, "Interrotto.", and nothing removed.
q "UPDATE files SET parent_id = 'elsewhere' WHERE message_id = '7'"
second="$work/media2"
strm add3 add --folder "$f" --dest "$second" || fail "a second mirror"
"$qvctl" strm sync 2 >"$work/out/term.out" 2>"$work/out/term.err" &
term=$!
pids+=("$term")
for _ in $(seq 1 600); do
    [ "$(strm_count "$second")" -ge 50 ] && break
    sleep 0.1
done
kill -TERM "$term"
status=0
wait "$term" || status=$?
[ "$status" = 1 ] || fail "a stopped sync exits 1 (got $status)"
grep -qx "Interrotto." "$work/out/term.out" || fail "the stop is said"

# A destination that cannot be made: exit 1 with the reason, every mirror still listed.
touch "$work/blocker"
strm add4 add --folder "$f" --dest "$work/blocker/Film" || fail "a mirror under a file"
strm bad sync 3 && fail "a destination that cannot be made fails"
grep -q "^strm sync 3: " "$work/out/bad.err" || fail "the reason is on standard error"
strm list1 list || fail "strm list"
[ "$(grep -c '^[0-9]\. ' "$work/out/list1.out")" = 3 ] || fail "three mirrors listed"
grep -q "^1\. $f (Cartella Radice / Film) -> $out\$" "$work/out/list1.out" || fail "the first mirror's line"

# rm forgets a mirror and touches no file.
strm rm rm 1 || fail "strm rm"
strm list2 list || fail "strm list after rm"
[ "$(grep -c '^[0-9]\. ' "$work/out/list2.out")" = 2 ] || fail "two mirrors left"
[ "$(strm_count "$out")" = 20000 ] || fail "rm leaves every file"
strm none rm 9 && fail "an unknown number is refused"
grep -q "no mirror number 9" "$work/out/none.err" || fail "the unknown number is named"
echo "ok"
