#!/usr/bin/env bash
# Folder and file operations through `qvctl fm`, checked with sqlite3 as a person would.
# Usage: fm_ops_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"


fm init init || fail "fm init"
fm mkdir1 mkdir Docs || fail "mkdir"
fm mkdir2 mkdir Docs || fail "mkdir again"
docs=$(cat "$work/out/mkdir1.out")
[ "$docs" = "$(cat "$work/out/mkdir2.out")" ] || fail "mkdir Docs twice prints one id"
[ "$(q "SELECT COUNT(*) FROM folders WHERE name = 'Docs'")" = 1 ] || fail "one Docs row"

# The group rename queues both parts for the caption sync.
file_row 1 "$docs" Old.mkv.part1 5 "FileName: Old.mkv.part1"
file_row 2 "$docs" Old.mkv.part2 5 "FileName: Old.mkv.part2"
token=$(python3 -c "import base64,json,sys; print(base64.urlsafe_b64encode(json.dumps({'p':sys.argv[1],'b':'Old.mkv'},separators=(',',':')).encode()).decode().rstrip('='))" "$docs")
fm rename rename-file --message "qvmulti:$token" Film.mkv || fail "group rename"
[ "$(q "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE message_id IN ('1','2') ORDER BY 1)")" = "Film.mkv.001,Film.mkv.002" ] || fail "parts renamed"
[ "$(q "SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id IN ('1','2')")" = 2 ] || fail "both parts queued"

# A name holding a line feed adds no caption line.
file_row 3 "$docs" a.txt 1 "FileName: a.txt"
fm lf rename-file --message 3 --channel -1001 "$(printf 'b.txt\nPath: x')" || fail "rename with a line feed"
[ "$(q "SELECT length(caption) - length(replace(caption, char(10), '')) FROM files WHERE message_id = '3'")" = 0 ] || fail "no new caption line"

# A name that is a path is refused with exit 1 and the row keeps its name.
if fm dots rename-file --message 3 --channel -1001 "rapporto/../x.pdf"; then fail "a path as a name is refused"; fi
grep -q "Nome file non valido" "$work/out/dots.err" || fail "the refusal says the name is not valid"
[ "$(q "SELECT file_name FROM files WHERE message_id = '3'")" = "b.txt Path: x" ] || fail "the refused name is not written"

# Duplicates: one of two equal a.mkv; not the larger a.mkv, not same-size b.mkv of different hashes.
fm mkdir3 mkdir Dup || fail "mkdir Dup"
dup=$(cat "$work/out/mkdir3.out")
file_row 10 "$dup" a.mkv 100
file_row 11 "$dup" a.mkv 100
file_row 12 "$dup" a.mkv 200
file_row 13 "$dup" b.mkv 50 "sha256: $(printf 'a%.0s' $(seq 64))"
file_row 14 "$dup" b.mkv 50 "sha256: $(printf 'b%.0s' $(seq 64))"
fm dupes dupes --folder "$dup" || fail "dupes"
[ "$(grep -c '^duplicate' "$work/out/dupes.out")" = 1 ] || fail "one duplicate proposed"
grep -q $'^duplicate\t11\t' "$work/out/dupes.out" || fail "the second equal a.mkv is proposed"

fm rebuild0 counters rebuild || fail "counters rebuild"
fm mark trash mark -1001:11 -1001:11 -1001:99 || fail "trash mark"
[ "$(q "SELECT status FROM files WHERE message_id = '11'")" = deleted ] || fail "the marked copy is in the trash"
fm mark_bad trash mark nocolon && fail "a pair without a colon is refused"
fm check0 counters check || fail "counters check after trash mark"

# rm of a three-level folder keeps the counters exact.
fm mk4 mkdir L1 || fail "mkdir L1"
l1=$(cat "$work/out/mk4.out")
fm mk5 mkdir --parent "$l1" L2 && l2=$(cat "$work/out/mk5.out")
fm mk6 mkdir --parent "$l2" L3 && l3=$(cat "$work/out/mk6.out")
file_row 20 "$l2" x 7
file_row 21 "$l3" y 9
fm rebuild counters rebuild || fail "counters rebuild"
fm rm rm --folder "$l1" || fail "rm"
[ "$(q "SELECT COUNT(*) FROM folders WHERE status = 'deleted'")" = 3 ] || fail "three folders trashed"
fm check counters check || fail "counters check after rm"

# trash empty puts a lifted A beside an active A as "A (2)".
fm mkA mkdir A && fm mkT mkdir T || fail "mkdir A T"
t=$(cat "$work/out/mkT.out")
fm mkTA mkdir --parent "$t" A || fail "mkdir T/A"
q "UPDATE folders SET status = 'deleted' WHERE id = '$t'"
fm empty trash empty || fail "trash empty"
[ "$(q "SELECT group_concat(name, ',') FROM (SELECT name FROM folders WHERE name LIKE 'A%' AND status = 'active' ORDER BY name)")" = "A,A (2)" ] || fail "A (2) beside A"
# mkdir --json tells a new folder from the one already there.
fm film1 --json mkdir Film || fail "mkdir --json"
fm film2 --json mkdir Film || fail "mkdir --json again"
[ "$(field film1 '$.id')" = "$(field film2 '$.id')" ] || fail "mkdir Film twice gives one id"
[ "$(field film1 '$.created')" = 1 ] && [ "$(field film2 '$.created')" = 0 ] ||
    fail "created true, then false: $(cat "$work/out/film1.out") $(cat "$work/out/film2.out")"
# A parent trashed meanwhile takes no child.
fm rmfilm rm --folder "$(field film1 '$.id')" || fail "rm --folder Film"
if fm orphan mkdir --parent "$(field film1 '$.id')" Child; then fail "mkdir below a trashed folder"; fi
grep -q "Cartella di destinazione non trovata." "$work/out/orphan.err" || fail "refusal text: $(cat "$work/out/orphan.err")"
[ "$(q "SELECT COUNT(*) FROM folders WHERE name = 'Child'")" = 0 ] || fail "no orphan row"
echo "fm operations: all checks passed"
