# Sourced by the `qvctl media` shell tests over an index: everything fm_shell_lib.sh gives, the media
# database's path in $mdb, `media NAME ARGS...` (qvctl --json media with its output in out/NAME.{out,err})
# and `check NAME PYTHON`. Expects $qvctl.
# shellcheck source=fm_shell_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/fm_shell_lib.sh"
mdb="$QUIVERLY_DATA_DIR/quiverly_media.db"

media() {
    local name=$1
    shift
    timeout 300 "$qvctl" --json media "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

# check NAME PYTHON: the JSON of out/NAME.out as `d` satisfies every assert of PYTHON.
check() {
    python3 -c "import json, sys
d = json.load(open(sys.argv[1]))
$2" "$work/out/$1.out" || fail "$1 gives what it should"
}
