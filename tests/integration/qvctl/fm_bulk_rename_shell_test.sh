#!/usr/bin/env bash
# The bulk rename through `qvctl fm bulk-rename`, checked with sqlite3 as a person would.
# Usage: fm_bulk_rename_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

q() { sqlite3 "$db" "$1"; }
names_in() { q "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE parent_id = '$1' ORDER BY 1)"; }

fm init init || fail "fm init"
fm mk mkdir Docs || fail "mkdir Docs"
docs=$(cat "$work/out/mk.out")
for i in 01 02 03 04 05 06 07 08 09 10; do
    q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       VALUES ('$i', '-1001', 10, 'file$i.txt', '2024', 'FileName: file$i.txt', '$docs', 'file', '.txt', 'active')"
done
fm rebuild counters rebuild || fail "counters rebuild after the rows were written by hand"
before=$(names_in "$docs")

# An unclosed parenthesis: one error row per file, and the apply writes nothing and counts ten errors.
bad='{"operation": "replace", "search": "(file", "replacement": "x", "regex": true}'
fm bad_plan bulk-rename preview --folder "$docs" --settings "$bad" || fail "preview of a bad pattern"
[ "$(grep -c "^Regex non valida: " "$work/out/bad_plan.out")" = 10 ] || fail "ten 'Regex non valida' rows"
fm bad_apply bulk-rename --json apply --folder "$docs" --settings "$bad" || fail "apply of a bad pattern"
grep -q '"renamed":0' "$work/out/bad_apply.out" || fail "nothing renamed"
grep -q '"errors":10' "$work/out/bad_apply.out" || fail "ten errors counted"
[ "$(names_in "$docs")" = "$before" ] || fail "the names are unchanged"

# Numbering with three digits, in name order.
number='{"operation": "number", "number_digits": 3}'
fm num_apply bulk-rename apply --folder "$docs" --settings "$number" || fail "apply numbering"
grep -q "renamed 10," "$work/out/num_apply.out" || fail "ten rows renamed"
[ "$(q "SELECT file_name FROM files WHERE message_id = '01'")" = "001 - file01.txt" ] || fail "001 - file01.txt"
[ "$(q "SELECT file_name FROM files WHERE message_id = '10'")" = "010 - file10.txt" ] || fail "010 - file10.txt"
[ "$(q "SELECT caption FROM files WHERE message_id = '10'")" = "FileName: 010 - file10.txt" ] ||
    fail "the caption names the new file"

# Only the ticked keys are written; --item names files by CHANNEL:MESSAGE.
upper='{"operation": "case", "case_mode": "upper"}'
fm two_plan bulk-rename --json preview --item -1001:02 --item -1001:03 --settings "$upper" || fail "preview of items"
key=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['actions'][1]['key'])" "$work/out/two_plan.out")
fm two_apply bulk-rename apply --item -1001:02 --item -1001:03 --settings "$upper" --keys "$key" || fail "apply one key"
[ "$(q "SELECT file_name FROM files WHERE message_id = '02'")" = "002 - file02.txt" ] || fail "the unticked row stays"
[ "$(q "SELECT file_name FROM files WHERE message_id = '03'")" = "003 - FILE03.txt" ] || fail "the ticked row is renamed"
fm check counters check || fail "counters check after the applies"

# Per-unit outcomes, in selection order: a rename, a clash skipped under "skip", a name left as it is.
fm mk2 mkdir Clash || fail "mkdir Clash"
clash=$(cat "$work/out/mk2.out")
n=0
for name in old1.txt old2.txt plain.txt new2.txt; do
    n=$((n + 1))
    q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       VALUES ('c$n', '-1001', 10, '$name', '2024', 'FileName: $name', '$clash', 'file', '.txt', 'active')"
done
fm rebuild2 counters rebuild || fail "counters rebuild after the clash rows"
clash_rule='{"operation": "replace", "search": "old", "replacement": "new", "conflict_strategy": "skip"}'
fm outcomes bulk-rename --json apply --item -1001:c1 --item -1001:c2 --item -1001:c3 --settings "$clash_rule" ||
    fail "apply with a clash"
python3 -c "
import json, sys
doc = json.load(open(sys.argv[1]))
got = [(o['original_name'], o['outcome'], o['reason']) for o in doc['outcomes']]
want = [('old1.txt', 'done', ''), ('old2.txt', 'skipped', 'Saltato: conflitto'), ('plain.txt', 'skipped', 'Invariato')]
assert got == want, got
assert all(o['key'] for o in doc['outcomes']), doc
" "$work/out/outcomes.out" || fail "the outcomes are done, skipped (conflict), skipped (unchanged)"
[ "$(names_in "$clash")" = "new1.txt,new2.txt,old2.txt,plain.txt" ] || fail "only the first file is renamed"

# A saved preset is stored in the media database with sorted keys.
fm save bulk-rename presets save "Numeri" --settings '{"operation": "number", "number_digits": 3}' || fail "preset save"
grep -qx "\* Numeri" "$work/out/save.out" || fail "the saved preset is current"
stored=$(sqlite3 "$QUIVERLY_DATA_DIR/quiverly_media.db" \
    "SELECT value FROM media_settings WHERE key = 'filemanager_bulk_rename_presets'")
python3 -c "
import json, sys
text = sys.argv[1]
doc = json.loads(text)
assert list(doc) == ['current', 'last_settings', 'presets'], list(doc)
assert list(doc['presets']) == sorted(doc['presets']), list(doc['presets'])
assert list(doc['last_settings']) == sorted(doc['last_settings'])
assert doc['current'] == 'Numeri' and doc['presets']['Numeri']['number_digits'] == 3, doc
" "$stored" || fail "the preset entry has sorted keys"
fm del bulk-rename presets delete "Cerca e sostituisci" || fail "preset delete"
grep -q "Cerca e sostituisci" "$work/out/del.out" && fail "a deleted built-in is hidden"
set +e
fm blank bulk-rename presets save " " --settings '{}'
status=$?
set -e
[ "$status" = 1 ] || fail "a blank preset name exits 1 (got $status)"
grep -q "Nome preset mancante." "$work/out/blank.err" || fail "the blank name is named"
echo "fm bulk-rename: all checks passed"
