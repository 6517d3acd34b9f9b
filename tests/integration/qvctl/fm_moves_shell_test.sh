#!/usr/bin/env bash
# Moves and merges through `qvctl fm`, checked with sqlite3 as a person would.
# Usage: fm_moves_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

names_of() { q "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE message_id IN ($1) ORDER BY 1)"; }

fm init init || fail "fm init"
fm mkA mkdir A && fm mkB mkdir B || fail "mkdir A B"
a=$(cat "$work/out/mkA.out")
b=$(cat "$work/out/mkB.out")

# A complete two-part set meets a stranger's lone Film.mkv.002 in B.
file_row 1 "$a" Film.mkv.001 5 "FileName: Film.mkv.001" .001
file_row 2 "$a" Film.mkv.002 5 "FileName: Film.mkv.002" .002
file_row 9 "$b" Film.mkv.002 3
fm rebuild counters rebuild || fail "counters rebuild"
token=$(python3 -c "import base64,json,sys; print(base64.urlsafe_b64encode(json.dumps({'p':sys.argv[1],'b':'Film.mkv'},separators=(',',':')).encode()).decode().rstrip('='))" "$a")

set +e
fm err mv --message "qvmulti:$token" --to "$b" --strategy error
status=$?
set -e
[ "$status" = 1 ] || fail "mv under error exits 1 (got $status)"
[ "$(q "SELECT COUNT(*) FROM files WHERE message_id IN ('1','2') AND parent_id = '$a'")" = 2 ] || fail "both parts stay"

fm ren mv --message "qvmulti:$token" --to "$b" --strategy rename || fail "mv under rename"
[ "$(names_of "'1','2'")" = "Film (2).mkv.001,Film (2).mkv.002" ] || fail "the set takes one free name"
[ "$(q "SELECT COUNT(*) FROM files WHERE message_id IN ('1','2') AND parent_id = '$b'")" = 2 ] || fail "both parts arrive"
fm check1 counters check || fail "counters check after the set move"

# A folder move rebuilds the paths below it; a merge leaves the source in the trash.
fm mkS mkdir --parent "$a" S || fail "mkdir A/S"
s=$(cat "$work/out/mkS.out")
fm mkS2 mkdir --parent "$s" Inner || fail "mkdir A/S/Inner"
inner=$(cat "$work/out/mkS2.out")
file_row 20 "$inner" x.mkv 7
fm mvS mv --folder "$s" --to "$b" || fail "mv folder"
[ "$(q "SELECT path FROM folders WHERE id = '$inner'")" = "B/S/Inner" ] || fail "path rebuilt from names"
fm mkT mkdir T && t=$(cat "$work/out/mkT.out")
fm merge merge --from "$b" --into "$t" || fail "merge"
[ "$(q "SELECT status FROM folders WHERE id = '$b'")" = deleted ] || fail "merged source in the trash"
[ "$(q "SELECT path FROM folders WHERE id = '$inner'")" = "T/S/Inner" ] || fail "paths follow the merge"
fm check2 counters check || fail "counters check after the merge"
echo "fm moves: all checks passed"
