#!/usr/bin/env bash
# The folder tree through `qvctl fm` on a fresh index, checked with sqlite3 as a person would: new folders
# count at once, a folder never goes inside itself (not even through a trashed folder), folder renames keep
# names and paths right, the search takes the user's text literally and text listings escape names.
# Usage: fm_tree_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

dump() { q "SELECT id, name, COALESCE(parent_folders, ''), status, COALESCE(path, '') FROM folders ORDER BY id"; }

fm init init || fail "fm init"
fm mkA mkdir A || fail "mkdir A"
a=$(cat "$work/out/mkA.out")
fm mkB mkdir --parent "$a" B || fail "mkdir A/B"
b=$(cat "$work/out/mkB.out")
fm mkC mkdir --parent "$b" C || fail "mkdir A/B/C"
c=$(cat "$work/out/mkC.out")
fm check counters check || fail "counters match after three mkdir, with no rebuild"

# A > B (trashed) > C: moving A into C goes inside A itself.
q "UPDATE folders SET status = 'deleted' WHERE id = '$b'"
before=$(dump)
set +e
fm cycle mv --folder "$a" --to "$c"
status=$?
set -e
[ "$status" = 1 ] || fail "a move into the folder's own descendant exits 1 (got $status)"
grep -q "Non puoi spostare una cartella dentro una sua sottocartella." "$work/out/cycle.err" ||
    fail "the refusal says why"
[ "$(dump)" = "$before" ] || fail "the refused move changes nothing"
q "UPDATE folders SET status = 'active' WHERE id = '$b'"

# A sibling's name is taken: the rename gets the free-name rule, and the paths below follow.
fm mkD mkdir D || fail "mkdir D"
fm ren rename-folder --folder "$a" D || fail "rename-folder"
grep -qx "folder renamed: D (2)" "$work/out/ren.out" || fail "the name given is shown"
[ "$(q "SELECT path FROM folders WHERE id = '$c'")" = "D (2)/B/C" ] || fail "the stored paths follow the rename"
q "UPDATE folders SET status = 'deleted' WHERE id = '$c'"
set +e
fm trashed rename-folder --folder "$c" X
status=$?
set -e
[ "$status" = 1 ] || fail "renaming a trashed folder exits 1 (got $status)"
[ "$(q "SELECT name FROM folders WHERE id = '$c'")" = C ] || fail "the trashed folder keeps its name"

# The search text is literal.
file_row 1 "$b" '50% off.pdf'
file_row 2 "$b" '50 off.pdf'
file_row 3 "$b" 'a_b.txt'
file_row 4 "$b" 'axb.txt'
fm pct search "50%" || fail "search 50%"
[ "$(wc -l <"$work/out/pct.out")" = 1 ] && grep -q "50% off.pdf" "$work/out/pct.out" || fail "50% finds only its own file"
fm under search "a_b" || fail "search a_b"
[ "$(wc -l <"$work/out/under.out")" = 1 ] && grep -q "a_b.txt" "$work/out/under.out" || fail "a_b finds only a_b.txt"

# A name with a line feed and a tab stays on its line, escaped as the JSON form writes it.
q "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status)
   VALUES ('5', '-1001', 1, 'two' || char(10) || 'lines' || char(9) || 'x', '$b', 'file', 'active')"
fm ls ls --folder "$b" || fail "ls"
[ "$(wc -l <"$work/out/ls.out")" = 5 ] || fail "one line per file"
grep -qF 'two\nlines\tx' "$work/out/ls.out" || fail "control characters are escaped"
echo "fm tree: all checks passed"
