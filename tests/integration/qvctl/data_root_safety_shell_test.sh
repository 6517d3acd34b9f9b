#!/usr/bin/env bash
# Data kept where it is from a shell: a data root copied with cp -a scans into its own index, a root moved
# with mv finds its login and is not made again under its old name; a restore below a trashed folder
# stays in every listing and total, a move into a folder below a trashed one is refused, and folder names
# that would be paths or break a line are refused without a row.
# Usage: data_root_safety_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
mkdir -p "$work/files"
for name in one two three; do
    printf '%s bytes' "$name" >"$work/files/$name.mkv"
done
post() { "$tgsim" post file "$channel" "$work/files/$1.mkv" --as "$phone" --document >/dev/null; }
files_in() { sqlite3 "$1/database.db" "SELECT COUNT(*) FROM files"; }
scan=(channel scan --phone "$phone" --channel "$channel" --accurate)

first="$work/data"
login_account "$phone"
post one
"$qvctl" "${scan[@]}" >"$work/out/scan1.out" 2>"$work/out/scan1.err" || fail "the first scan"
[ "$(files_in "$first")" = 1 ] || fail "the first root holds $(files_in "$first") files"

# A copy scans into its own index; the original keeps its count.
second="$work/copy"
cp -a "$first" "$second"
post two
QUIVERLY_DATA_DIR="$second" "$qvctl" "${scan[@]}" >"$work/out/scan2.out" 2>"$work/out/scan2.err" ||
    fail "the scan under the copy"
[ "$(files_in "$second")" = 2 ] || fail "the copy holds $(files_in "$second") files"
[ "$(files_in "$first")" = 1 ] || fail "the scan under the copy wrote into the first root"
grep -q "Cartella dati copiata o spostata" "$work/out/scan2.err" || fail "no warning about the copied root"

# A move finds its login, and the old name is not made again.
moved="$work/moved"
mv "$first" "$moved"
post three
QUIVERLY_DATA_DIR="$moved" "$qvctl" "${scan[@]}" >"$work/out/scan3.out" 2>"$work/out/scan3.err" ||
    fail "the scan under the moved root"
[ "$(files_in "$moved")" = 3 ] || fail "the moved root holds $(files_in "$moved") files"
[ ! -e "$first" ] || fail "the old root was made again"
QUIVERLY_DATA_DIR="$moved" "$qvctl" --json fm ls >"$work/out/moved_ls.out" 2>&1 || fail "fm ls under the moved root"
[ ! -e "$first" ] || fail "fm made the old root again"

# From here on the moved root is the data root.
export QUIVERLY_DATA_DIR="$moved"
index="$moved/database.db"
outer=$("$qvctl" fm mkdir Outer)
inner=$("$qvctl" fm mkdir --parent "$outer" Inner)
leaf=$("$qvctl" fm mkdir --parent "$inner" Leaf)
message=$(sqlite3 "$index" "SELECT message_id FROM files WHERE file_name LIKE 'one%'")
stored_channel=$(sqlite3 "$index" "SELECT channel_id FROM files WHERE message_id = '$message'")
"$qvctl" fm mv --message "$message" --channel "$stored_channel" --to "$leaf" >/dev/null || fail "the move into Leaf"
"$qvctl" fm rm --folder "$outer" >/dev/null || fail "fm rm of Outer"
"$qvctl" fm restore --folder "$inner" >"$work/out/restore.out" || fail "fm restore of Inner"
active_files=$(sqlite3 "$index" "SELECT COUNT(*) FROM files WHERE status = 'active'")
active_folders=$(sqlite3 "$index" "SELECT COUNT(*) FROM folders WHERE status = 'active' AND id <> '0000000000'")
"$qvctl" --json fm stats >"$work/out/stats.json" || fail "fm stats"
python3 - "$work/out/stats.json" "$active_files" "$active_folders" <<'EOF' ||
import json, sys
stats = json.load(open(sys.argv[1]))
assert stats["files_total"] == int(sys.argv[2]), stats
assert stats["folders_total"] == int(sys.argv[3]), stats
EOF
    fail "fm stats misses restored rows: $(cat "$work/out/stats.json")"
[ "$(sqlite3 "$index" "SELECT parent_folders FROM folders WHERE id = '$inner'")" = 0000000000 ] ||
    fail "the restored folder stayed below the trashed one"
"$qvctl" fm counters check >"$work/out/counters.out" 2>&1 || fail "counters after the restore"

# A destination below a trashed folder is refused.
hidden=$("$qvctl" fm mkdir Hidden)
below=$("$qvctl" fm mkdir --parent "$hidden" Below)
sqlite3 "$index" "UPDATE folders SET status = 'deleted' WHERE id = '$hidden'" # trashed by an older build
message=$(sqlite3 "$index" "SELECT message_id FROM files WHERE file_name LIKE 'two%'")
set +e
"$qvctl" fm mv --message "$message" --channel "$stored_channel" --to "$below" >"$work/out/hidden.out" 2>"$work/out/hidden.err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "a move below a trashed folder exits $rc"
grep -q "cestino" "$work/out/hidden.err" || fail "the refusal does not say why"

# Names that are paths or break a line: refused, no row.
rows=$(sqlite3 "$index" "SELECT COUNT(*) FROM folders")
for name in "a/b" ".." "" $'x\ny'; do
    set +e
    "$qvctl" fm mkdir "$name" >"$work/out/mkdir.out" 2>"$work/out/mkdir.err"
    rc=$?
    set -e
    [ "$rc" != 0 ] || fail "fm mkdir of '$name' succeeded"
    grep -q "Nome cartella non valido" "$work/out/mkdir.err" || fail "fm mkdir of '$name' says: $(cat "$work/out/mkdir.err")"
done
[ "$(sqlite3 "$index" "SELECT COUNT(*) FROM folders")" = "$rows" ] || fail "a refused name added a row"

echo "data root safety shell test passed"
