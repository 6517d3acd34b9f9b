# Sourced by the `qvctl fm` shell tests: the work folder, data root and `fail` of shell_work.sh, the index
# database's path in $db, `q SQL` (sqlite3 on it), `field OUT PATH`, `file_row` and `fm NAME ARGS...` (qvctl fm with its
# output in out/NAME.{out,err}; a run must end within a minute). Expects $qvctl.
# shellcheck source=shell_work.sh
source "$(dirname "${BASH_SOURCE[0]}")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
db="$QUIVERLY_DATA_DIR/database.db"

fm() {
    local name=$1
    shift
    timeout 300 "$qvctl" fm "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

q() { sqlite3 "$db" "$1"; }

# A field of a JSON answer, read with sqlite3's JSON functions.
field() { # output-name json-path
    local doc
    doc=$(sed "s/'/''/g" "$work/out/$1.out")
    sqlite3 :memory: "SELECT json_extract('$doc', '$2')"
}

# An active file row: file_row MESSAGE PARENT NAME [SIZE (1)] [CAPTION] [EXT].
file_row() {
    q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       VALUES ('$1', '-1001', ${4:-1}, '$3', '2024', '${5:-}', '$2', 'file', '${6:-}', 'active')"
}
