#!/usr/bin/env bash
# The page's search through `qvctl fm search --page` on an index made by `qvctl fm init`, checked with
# sqlite3: the first whole-drive search builds the name index (its tag and six triggers shown by
# `fm fts status`), a rename is found by its new name only, a scoped search lists the folder itself, two
# characters find through LIKE, a complete three-part set is one row, and an index dropped by hand is built
# again by the next whole-drive search without touching `files`.
# Usage: fm_page_search_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

six="qv_files_search_ai qv_files_search_ad qv_files_search_au qv_folders_search_ai qv_folders_search_ad qv_folders_search_au"
status_is_built() { # output-name
    [ "$(field "$1" '$.ready')" = 1 ] || fail "the index is ready ($1)"
    [ "$(field "$1" '$.fts_version')" = trigram-v1 ] || fail "the index is tagged trigram-v1 ($1)"
    [ "$(sqlite3 :memory: "SELECT group_concat(value, ' ') FROM json_each('$(cat "$work/out/$1.out")', '$.triggers')")" = "$six" ] ||
        fail "the six triggers are listed ($1)"
}
files_dump() { q "SELECT rowid, message_id, channel_id, file_name, parent_id, status, peso FROM files ORDER BY rowid"; }
drop_index() {
    q "DROP TABLE qv_files_search_fts; DROP TABLE qv_folders_search_fts;
       DROP TRIGGER qv_files_search_ai; DROP TRIGGER qv_files_search_ad; DROP TRIGGER qv_files_search_au;
       DROP TRIGGER qv_folders_search_ai; DROP TRIGGER qv_folders_search_ad; DROP TRIGGER qv_folders_search_au"
}
# The names of the rows of a --page answer, meta line excluded.
hits() { grep -v '^{"meta"' "$work/out/$1.out" | sed -E 's/.*"(name|file_name)":"([^"]*)".*/\2/' | sort | paste -sd'|'; }

fm init init || fail "fm init"
fm mk mkdir Trailers || fail "mkdir Trailers"
trailers=$(cat "$work/out/mk.out")
file_row 1 "$trailers" 'Big Trailer.mkv'
file_row 2 "$trailers" 'Old name.mkv'
file_row 3 0000000000 'lab notes.txt'
file_row 4 "$trailers" 'film.mkv.001' 100 'part 1/3'
file_row 5 "$trailers" 'film.mkv.002' 50 'part 2/3'
file_row 6 "$trailers" 'film.mkv.003' 25 'part 3/3'

# Dropped by hand (as a broken or partly copied index would be): the next whole-drive search builds it.
drop_index
fm absent fts status --json || fail "fts status without the index"
[ "$(field absent '$.ready')" = 0 ] || fail "a dropped index is not ready"
before=$(files_dump)
fm trailer search Trailer --page --json || fail "search Trailer --page"
[ "$(hits trailer)" = "Big Trailer.mkv|Trailers" ] || fail "Trailer finds the folder and the file (got $(hits trailer))"
tail -n 1 "$work/out/trailer.out" >"$work/out/trailer_meta.out"
[ "$(field trailer_meta '$.meta.folder_id')" = "" ] && [ "$(field trailer_meta '$.meta.truncated')" = 0 ] ||
    fail "the meta line closes the answer"
fm built fts status --json || fail "fts status"
status_is_built built
[ "$(files_dump)" = "$before" ] || fail "building the index changes nothing in files"

# A rename is found by its new name, not by its old one.
fm ren rename-file --message 2 --channel -1001 'Brand new.mkv' || fail "rename-file"
fm new search 'Brand new' --page --json || fail "search the new name"
[ "$(hits new)" = "Brand new.mkv" ] || fail "the new name is found (got $(hits new))"
fm old search 'Old name' --page --json || fail "search the old name"
[ "$(hits old)" = "" ] || fail "the old name is not found (got $(hits old))"

# Scoped to Trailers: the folder itself is listed.
fm scoped search Trailer --page --folder "$trailers" --json || fail "scoped search"
[ "$(hits scoped)" = "Big Trailer.mkv|Trailers" ] || fail "the scoped search lists Trailers itself (got $(hits scoped))"

# Two characters: LIKE, which the trigram index cannot answer.
fm ab search ab --page --json || fail "search ab"
[ "$(hits ab)" = "lab notes.txt" ] || fail "ab finds through LIKE (got $(hits ab))"

# A complete three-part set is one row.
fm set search film.mkv --page --json || fail "search film.mkv"
[ "$(hits set)" = "film.mkv" ] || fail "the three parts are one row (got $(hits set))"

# Blanks only: nothing, and no error.
fm blank search '   ' --page --json || fail "a blank search exits 0"
[ "$(grep -vc '^{"meta"' "$work/out/blank.out")" = 0 ] || fail "a blank search finds nothing"
echo "fm page search: all checks passed"
