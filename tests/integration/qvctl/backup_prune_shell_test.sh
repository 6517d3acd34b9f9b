#!/usr/bin/env bash
# The backup folder's list and retention from a shell: only Quiverly's own archives are counted and
# deleted; the person's zips, a .partial and subfolders stay.
# Usage: backup_prune_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/shell_work.sh"
dir="$work/backups"
mkdir -p "$dir/sub" "$work/out"
make_file() { # name, age in minutes
    printf %s "$1" >"$dir/$1"
    touch -d "-$2 minutes" "$dir/$1"
}
make_file quiverly-backup-20260104-000000.zip 1
make_file quiverly-backup-20260103-000000-2.zip.enc 2
make_file quiverly-backup-20260102-000000.zip.enc 3
make_file quiverly-backup-20260101-000000.zip 4
make_file photos.zip 0
make_file notes.enc 0
make_file quiverly-backup-20260101-000000.zip.partial 9
printf x >"$dir/sub/quiverly-backup-20250101-000000.zip"

"$qvctl" backup list --dir "$dir" >"$work/out/list.out" || fail "backup list"
[ "$(wc -l <"$work/out/list.out")" = 6 ] || fail "backup list shows six archives"
head -n 1 "$work/out/list.out" | grep -q '^photos.zip' || fail "the newest file comes first"

"$qvctl" backup prune --dir "$dir" --keep 0 >"$work/out/bad_keep.out" 2>&1 && fail "--keep 0 accepted"
"$qvctl" backup prune --dir "$work/missing" --keep 2 >"$work/out/missing.out" 2>&1 && fail "a missing folder accepted"

"$qvctl" backup prune --dir "$dir" --keep 2 >"$work/out/prune.out" || fail "backup prune"
left=$(cd "$dir" && ls -A | sort | tr '\n' ' ')
expected="notes.enc photos.zip quiverly-backup-20260101-000000.zip.partial quiverly-backup-20260103-000000-2.zip.enc quiverly-backup-20260104-000000.zip sub "
[ "$left" = "$expected" ] || fail "prune left: $left"
[ -f "$dir/sub/quiverly-backup-20250101-000000.zip" ] || fail "prune went into a subfolder"
grep -c '^removed ' "$work/out/prune.out" | grep -qx 2 || fail "prune names the two it removed"

# Again: nothing more goes.
"$qvctl" backup prune --dir "$dir" --keep 2 >"$work/out/prune2.out" || fail "second prune"
grep -q "^removed" "$work/out/prune2.out" && fail "the second prune removed something"
echo "OK"
