#!/usr/bin/env bash
# Cut and paste and restore through `qvctl fm`, checked with sqlite3 as a person would.
# Usage: fm_paste_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

fm init init || fail "fm init"
fm mkA mkdir A && fm mkB mkdir B || fail "mkdir A B"
a=$(cat "$work/out/mkA.out")
b=$(cat "$work/out/mkB.out")
fm mkSub mkdir --parent "$a" Sub || fail "mkdir A/Sub"
sub=$(cat "$work/out/mkSub.out")
root=0000000000

# A holds a.mkv; b.mkv and the three parts of movie.mkv lie in the root.
file_row 1 "$a" a.mkv
file_row 2 "$root" b.mkv
for n in 1 2 3; do file_row "3$n" "$root" "movie.mkv.00$n" 5 "FileName: movie.mkv.00$n" ".00$n"; done
fm rebuild counters rebuild || fail "counters rebuild"
token=$(python3 -c "import base64,json,sys; print(base64.urlsafe_b64encode(json.dumps({'p':sys.argv[1],'b':'movie.mkv'},separators=(',',':')).encode()).decode().rstrip('='))" "$root")

fm paste --json paste --to "$b" --folder "$a" --item -1001:1 --item -1001:2 --item "qvmulti:qvmulti:$token" \
    || fail "paste"
[ "$(field paste '$.status')" = completed ] || fail "paste completes"
[ "$(field paste '$.moved')" = 3 ] || fail "A, b.mkv and the group move (moved $(field paste '$.moved'))"
[ "$(field paste '$.skipped')" = 1 ] || fail "a.mkv travels with A"
[ "$(field paste '$.details.skipped_nested_files')" = 1 ] || fail "one nested file"
[ "$(q "SELECT COUNT(*) FROM files WHERE message_id IN ('31','32','33') AND parent_id = '$b'")" = 3 ] \
    || fail "all three parts in B"
[ "$(q "SELECT parent_folders FROM folders WHERE id = '$a'")" = "$b" ] || fail "A in B"
[ "$(q "SELECT parent_id FROM files WHERE message_id = '1'")" = "$a" ] || fail "a.mkv still in A"

# Another b.mkv in the root stays there under "skip".
file_row 4 "$root" b.mkv
fm rebuild2 counters rebuild || fail "counters rebuild"
fm skip --json paste --to "$b" --strategy skip --item -1001:4 || fail "paste with skip"
[ "$(field skip '$.skipped')" = 1 ] || fail "the namesake is skipped"
[ "$(q "SELECT parent_id FROM files WHERE message_id = '4'")" = "$root" ] || fail "the namesake stays in the root"
fm check counters check || fail "counters check after the pastes"

# A folder into its own subfolder: the backend's refusal, nothing moves.
fm inside --json paste --to "$sub" --folder "$a" || fail "a refused move still exits 0"
[ "$(field inside '$.status')" = completed ] || fail "refusal: completed"
[ "$(field inside '$.moved')" = 0 ] || fail "refusal: nothing moved"
grep -q "Non puoi spostare una cartella dentro una sua sottocartella." "$work/out/inside.out" || fail "refusal text"
[ "$(q "SELECT parent_folders FROM folders WHERE id = '$a'")" = "$b" ] || fail "A stays in B"

set +e
fm bogus paste --to "$b" --strategy bogus --folder "$a"
status=$?
set -e
[ "$status" = 2 ] || fail "--strategy bogus exits 2 (got $status)"

# Trash then restore gives the same rows back.
fm rm rm --message 2 --channel -1001 || fail "rm b.mkv"
[ "$(q "SELECT status FROM files WHERE message_id = '2'")" = deleted ] || fail "b.mkv trashed"
fm restore --json restore --item -1001:2 || fail "restore"
[ "$(field restore '$.restored_files')" = 1 ] || fail "one file restored: $(cat "$work/out/restore.out")"
[ "$(q "SELECT status || ' ' || parent_id FROM files WHERE message_id = '2'")" = "active $b" ] || fail "b.mkv back in B"
# Nothing of that in the trash any more, or never there: said, and not a success.
set +e
fm again restore --item -1001:2 --item -1001:999
again=$?
fm nofolder restore --folder no-such-folder
nofolder=$?
set -e
[ "$again" = 1 ] || fail "restoring what is not in the trash exits 1 (got $again)"
grep -q "nothing in the trash to restore" "$work/out/again.out" || fail "the text says nothing was restored"
[ "$nofolder" = 2 ] || fail "an unknown folder id exits 2 (got $nofolder)"
# A row stored with the bare channel id, restored by the form the Info dialog shows.
q "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, status)
   VALUES ('20', '2000000001', 1, 'bare.mkv', '2024', '$root', 'file', 'deleted')"
fm bare --json restore --item -1002000000001:20 || fail "restore of a row stored bare: $(cat "$work/out/bare.out")"
[ "$(field bare '$.restored_files')" = 1 ] || fail "the bare row restored"
[ "$(q "SELECT status FROM files WHERE message_id = '20'")" = active ] || fail "bare.mkv active"
fm check2 counters check || fail "counters check after the restore"
echo "fm paste: all checks passed"
