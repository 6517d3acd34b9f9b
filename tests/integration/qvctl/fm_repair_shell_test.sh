#!/usr/bin/env bash
# The File Manager's repair tools through `qvctl fm`, checked with sqlite3 as a person would.
# Usage: fm_repair_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"


fm init init || fail "fm init"
fm mkdir mkdir F || fail "mkdir"
f=$(cat "$work/out/mkdir.out")
file_row 1 "$f" a.mkv
file_row 2 "$f" b.MKV
file_row 3 "$f" c.pdf
file_row 4 "$f" README
fm sort sort-ext --folder "$f" || fail "sort-ext"
grep -qx "moved: 4" "$work/out/sort.out" || fail "sort-ext moves four units"
got=$(q "SELECT group_concat(n, ',') FROM (SELECT d.name || '(' || COUNT(*) || ')' AS n FROM files x
         JOIN folders d ON d.id = x.parent_id WHERE d.parent_folders = '$f' GROUP BY d.name ORDER BY d.name)")
[ "$got" = "MKV(2),PDF(1),SENZA_ESTENSIONE(1)" ] || fail "sort-ext folders: $got"
fm check counters check || fail "counters check after sort-ext"
fm none sort-ext --folder 9999999999 && fail "an unknown folder is refused"
echo "ok"
