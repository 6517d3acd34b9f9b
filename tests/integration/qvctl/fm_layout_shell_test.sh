#!/usr/bin/env bash
# The media-server layout and the merge's series renaming through `qvctl fm`, checked with sqlite3.
# Usage: fm_layout_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

mkdir_in() { # name parent -> id
    fm mk mkdir --parent "$2" "$1" || fail "mkdir $1"
    cat "$work/out/mk.out"
}

fm init init || fail "fm init"
fm mkL mkdir Lib || fail "mkdir Lib"
lib=$(cat "$work/out/mkL.out")
for name in 'Mr. Robot (2015)' 'Mr. Bean (1997)' 'Dune (1984)' 'Dune (2021)' 'Show (2010)'; do
    mkdir_in "$name" "$lib" >/dev/null
done
show=$(mkdir_in Show "$lib")
show2010=$(q "SELECT id FROM folders WHERE name = 'Show (2010)'")
file_row 1 "$show" 'Show - S01E01.mkv'
file_row 2 "$show2010" 'Show (2010) - S01E02.mkv'
fm rebuild counters rebuild || fail "counters rebuild"

# The deep preview proposes exactly one folder merge, 'Show' into 'Show (2010)', and changes nothing.
fm preview layout preview --json --folder "$lib" --preset deep || fail "layout preview"
merges=$(grep -c '"kind":"folder_merge"' "$work/out/preview.out" || true)
[ "$merges" = 1 ] || fail "one folder merge proposed (got $merges)"
grep -q "\"key\":\"folder_merge|$show|$show2010\"" "$work/out/preview.out" || fail "Show into Show (2010)"
grep -q '"folder_merge_actions_count":1' "$work/out/preview.out" || fail "the summary counts one merge"
[ "$(q "SELECT status FROM folders WHERE id = '$show'")" = active ] || fail "a preview changes nothing"
fm text layout preview --folder "$lib" --preset deep || fail "layout preview as text"
grep -q "^folder_merge	Show	-> Show (2010)	" "$work/out/text.out" || fail "the text line names the kind"

set +e
fm bad layout preview --folder "$lib" --preset deeper
status=$?
set -e
[ "$status" = 2 ] || fail "an unknown preset is a bad argument (got $status)"

# A selection that matches nothing applies nothing; the full apply trashes 'Show' and renames its episode.
fm none layout apply --folder "$lib" --preset deep --keys no-such-key || fail "apply with no match"
grep -q "Nessun file da ordinare." "$work/out/none.err" || fail "nothing to sort is reported"
[ "$(q "SELECT status FROM folders WHERE id = '$show'")" = active ] || fail "no key, no merge"
fm apply layout apply --folder "$lib" --preset deep || fail "layout apply"
grep -q "Completato. Spostati: 1" "$work/out/apply.err" || fail "the apply reports its count"
[ "$(q "SELECT status FROM folders WHERE id = '$show'")" = deleted ] || fail "'Show' is in the trash"
[ "$(q "SELECT parent_id || '|' || file_name FROM files WHERE message_id = '1'")" = "$show2010|Show (2010) - S01E01.mkv" ] ||
    fail "the episode joins 'Show (2010)' under its name"
fm check1 counters check || fail "counters check after the layout"

# Loose episodes go into series and season folders.
file_row 3 "$lib" 'Other - S02E03.mkv'
fm apply2 layout apply --folder "$lib" || fail "classic apply"
other=$(q "SELECT id FROM folders WHERE name = 'Other' AND parent_folders = '$lib'")
[ "$(q "SELECT f.name FROM files x JOIN folders f ON f.id = x.parent_id WHERE x.message_id = '3'")" = "Season 02" ] ||
    fail "the episode is in Season 02"
[ "$(q "SELECT parent_folders FROM folders WHERE name = 'Season 02'")" = "$other" ] || fail "below 'Other'"
fm check2 counters check || fail "counters check after the classic layout"

# An explicit merge renames episodes only when asked.
series=$(mkdir_in Series "$lib")
series2020=$(mkdir_in 'Series (2020)' "$lib")
file_row 4 "$series" 'Series - S01E01.mkv'
fm merge merge --json --from "$series" --into "$series2020" --series-rename || fail "merge --series-rename"
grep -q '"renamed_files":1' "$work/out/merge.out" || fail "one file renamed"
[ "$(q "SELECT file_name FROM files WHERE message_id = '4'")" = 'Series (2020) - S01E01.mkv' ] ||
    fail "the episode takes the target's series name"
fm check3 counters check || fail "counters check after the merge"
echo "fm layout: all checks passed"
