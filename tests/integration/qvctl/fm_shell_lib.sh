# Sourced by the `qvctl fm` shell tests: the work folder, data root and `fail` of shell_work.sh, the index
# database's path in $db, and `fm NAME ARGS...` (qvctl fm with its output in out/NAME.{out,err}; a run must
# end within a minute). Expects $qvctl.
# shellcheck source=shell_work.sh
source "$(dirname "${BASH_SOURCE[0]}")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
db="$QUIVERLY_DATA_DIR/database.db"

fm() {
    local name=$1
    shift
    timeout 60 "$qvctl" fm "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
