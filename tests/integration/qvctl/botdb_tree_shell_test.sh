#!/usr/bin/env bash
# The folders the bot offers, from a shell, over an index made with `qvctl fm`: the tree of monitored and
# virtual folders, a refused move, browse pages, the series search and the catalogue signature.
# Usage: botdb_tree_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
source "$(dirname "$0")/fm_shell_lib.sh"

# bd NAME ARGS...: qvctl botdb ARGS with its output in out/NAME.{out,err}; bdj the same with --json.
bd() {
    local name=$1
    shift
    timeout 60 "$qvctl" botdb "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
bdj() {
    local name=$1
    shift
    timeout 60 "$qvctl" --json botdb "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
mkdir_in() { # name parent folder-name: the new folder's id
    fm "$1" mkdir --parent "$2" "$3" || fail "mkdir $3"
    cat "$work/out/$1.out"
}

fm init init || fail "fm init"
root=0000000000
film=$(mkdir_in film "$root" Film)
serie=$(mkdir_in serie "$root" Serie)

# Two monitored folders with their presets, gathered under one virtual folder.
bd add1 tree add "$film" --name Film --type Film || fail "tree add Film"
bd add2 tree add "$serie" --name Serie --type Serie || fail "tree add Serie"
bdj ctx tree context "$serie" || fail "tree context"
[ "$(field ctx '$.media_type')" = series ] || fail "Serie's preset is not series"
bd virt tree mkvirt Catalogo || fail "tree mkvirt"
catalogo=$(cat "$work/out/virt.out")
[[ $catalogo == botvirt_* ]] || fail "mkvirt printed $catalogo"
bd mv tree mv "$film,$serie" --to "$catalogo" || fail "tree mv"
[ "$(cat "$work/out/mv.out")" = 2 ] || fail "tree mv moved $(cat "$work/out/mv.out")"
bd all1 tree all || fail "tree all"
grep -q "^$film	$catalogo	monitored	Film	movie$" "$work/out/all1.out" || fail "Film is not under Catalogo"

# Moving Catalogo into itself is refused with the store's text, and nothing changes.
if bd self tree mv "$catalogo" --to "$catalogo"; then fail "a move into itself went through"; fi
status=0
timeout 60 "$qvctl" botdb tree mv "$catalogo" --to "$catalogo" >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "a move into itself exited $status"
grep -q "Una cartella non puo' essere spostata dentro se stessa" "$work/out/self.err" || fail "no refusal text"
bd all2 tree all || fail "tree all again"
cmp -s "$work/out/all1.out" "$work/out/all2.out" || fail "the refused move changed the tree"

# A folder of 3 subfolders and 20 files: pages of 15.
box=$(mkdir_in box "$root" Box)
for i in 1 2 3; do mkdir_in "sub$i" "$box" "dir$i" >/dev/null; done
for i in $(seq -w 1 20); do file_row "b$i" "$box" "f$i.mkv"; done
bdj page0 browse "$box" --offset 0 || fail "browse 0"
[ "$(field page0 '$.total')" = 23 ] || fail "total $(field page0 '$.total')"
doc0=$(sed "s/'/''/g" "$work/out/page0.out")
[ "$(sqlite3 :memory: "SELECT json_array_length('$doc0', '\$.subfolders')")" = 3 ] || fail "page 1 folders"
[ "$(sqlite3 :memory: "SELECT json_array_length('$doc0', '\$.files')")" = 12 ] || fail "page 1 files"
bdj page15 browse "$box" --offset 15 || fail "browse 15"
doc15=$(sed "s/'/''/g" "$work/out/page15.out")
[ "$(sqlite3 :memory: "SELECT json_array_length('$doc15', '\$.subfolders')")" = 0 ] || fail "page 2 folders"
[ "$(sqlite3 :memory: "SELECT json_array_length('$doc15', '\$.files')")" = 8 ] || fail "page 2 files"
[ "$(field page15 '$.files[0][1]')" = f13.mkv ] || fail "page 2 starts at $(field page15 '$.files[0][1]')"
[ "$(field page15 '$.files[7][1]')" = f20.mkv ] || fail "page 2 ends at $(field page15 '$.files[7][1]')"

# In Serie, a season's name answers its series' folder, never the season folder.
show=$(mkdir_in show "$serie" "Show A")
mkdir_in s1 "$show" "Stagione 1" >/dev/null
season2=$(mkdir_in s2 "$show" "Stagione 2")
file_row e1 "$season2" "Show A 2x01.mkv"
bdj search search "$serie" "Stagione 2" || fail "search"
docs=$(sed "s/'/''/g" "$work/out/search.out")
[ "$(sqlite3 :memory: "SELECT json_array_length('$docs')")" = 1 ] || fail "search gave $(cat "$work/out/search.out")"
[ "$(field search '$[0].folder_id')" = "$show" ] || fail "search answered $(field search '$[0].folder_id')"

# The catalogue signature of Box: a file added to it does not change it, a subfolder renamed does.
bdj snap1 catalog snapshot "$box" || fail "snapshot"
[ "$(field snap1 '$.mode')" = cartelle ] || fail "mode $(field snap1 '$.mode')"
file_row b21 "$box" "f21.mkv"
bdj snap2 catalog snapshot "$box" || fail "snapshot after a file"
[ "$(field snap1 '$.signature')" = "$(field snap2 '$.signature')" ] || fail "a new root file changed the signature"
fm rename rename-folder --folder "$(cat "$work/out/sub1.out")" "renamed" || fail "rename-folder"
bdj snap3 catalog snapshot "$box" || fail "snapshot after a rename"
[ "$(field snap1 '$.signature')" != "$(field snap3 '$.signature')" ] || fail "a renamed subfolder kept the signature"
bdj rec catalog record set "$box" --name Box --signature "$(field snap3 '$.signature')" --status ready || fail "record set"
[ "$(field rec '$.status')" = ready ] || fail "record status"
bdj recs catalog record list || fail "record list"
[ "$(field recs '$[0].root_folder_id')" = "$box" ] || fail "record list"

# Deleting Catalogo removes the three nodes its impact named.
bdj impact tree impact "$catalogo" || fail "tree impact"
[ "$(field impact '$.total')" = 3 ] || fail "impact total $(field impact '$.total')"
[ "$(field impact '$.monitored')" = 2 ] || fail "impact monitored"
for name in Catalogo Film Serie; do
    grep -q "\"$name\"" "$work/out/impact.out" || fail "impact does not name $name"
done
bd delete tree delete "$catalogo" || fail "tree delete"
[ "$(cat "$work/out/delete.out")" = 3 ] || fail "tree delete removed $(cat "$work/out/delete.out")"
bdj left tree all || fail "tree all at the end"
[ "$(cat "$work/out/left.out")" = "[]" ] || fail "nodes left: $(cat "$work/out/left.out")"
echo "botdb tree shell test passed"
