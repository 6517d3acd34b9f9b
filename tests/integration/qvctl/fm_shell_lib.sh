# Sourced by the `qvctl fm` shell tests: a temporary data root, `fail` (prints the saved outputs) and
# `fm NAME ARGS...` (qvctl fm with its output in out/NAME.{out,err}; a run must end within a minute).
# Expects $qvctl; sets $work and $db.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/out/*; do
        [ -f "$f" ] || continue
        echo "--- $(basename "$f")" >&2
        head -c 4000 "$f" >&2
    done
    exit 1
}

export QUIVERLY_DATA_DIR="$work/data"
unset QUIVERLY_ROOT QUIVERLY_USER_CONFIG_FILE QUIVERLY_CONFIG_FILE
mkdir -p "$work/out" "$QUIVERLY_DATA_DIR"
db="$QUIVERLY_DATA_DIR/database.db"

fm() {
    local name=$1
    shift
    timeout 60 "$qvctl" fm "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}
