#!/usr/bin/env bash
# What the library inspector's "Play" hands to a player, from outside: a film posted in three parts under
# /Film by the harness's fixture, scanned as a movie library with `qvctl media`. The inspector's playable
# file of its item is the group's "qvmulti:" reference, the harness's stream link of that group carries the
# same token, and the link streams the whole film byte for byte.
# Usage: inspector_play_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

data="$work/data"
mkdir -p "$data" "$work/in" "$work/out"
film="$work/in/Ronin (1998).mkv"
head -c 3145733 /dev/urandom >"$film"

"$harness" --data-root "$data" --port 0 --fixture --post-parts 3 "$film" \
    >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
link=$(sed -n 's/^link //p' "$work/harness.out" | head -n 1)
folder=$(awk '$1 == "folder" && $3 == "/Film" { print $2 }' "$work/harness.out" | head -n 1)
[ -n "$folder" ] || fail "no folder line for /Film"

export QUIVERLY_DATA_DIR="$data"
run() { # name args...
    local name=$1
    shift
    timeout 120 "$qvctl" --json media "$@" >"$work/out/$name.out" 2>"$work/out/$name.err" ||
        fail "qvctl media $*: $(cat "$work/out/$name.err")"
}
run add library add --name Film --type movie --folder "$folder"
lib=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/out/add.out")
run scan scan --library "$lib"
item=$(sqlite3 "$data/quiverly_media.db" "SELECT id FROM media_items WHERE library_id = $lib AND type = 'movie'")
[ "$(printf '%s\n' "$item" | grep -c .)" = 1 ] || fail "the three parts make one film item: '$item'"
run playable inspector playable "$item"
token=$(python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
assert d["file_channel_id"] == "qvmulti", d
assert d["file_message_id"].startswith("qvmulti:"), d
assert d["file_name"] == "Ronin (1998).mkv", d
print(d["file_message_id"][len("qvmulti:"):])' "$work/out/playable.out") || fail "the playable file is the group"
case "$link" in
*"/multi/$token") ;;
*) fail "the harness's link $link does not carry the token $token" ;;
esac

curl -sS --fail --max-time 120 -o "$work/out/played.mkv" "$link" || fail "curl $link"
cmp -s "$work/out/played.mkv" "$film" || fail "the stream differs from the film"
stop_harness
echo "inspector play shell test passed"
