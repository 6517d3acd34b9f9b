#!/usr/bin/env bash
# Hostile local names through a watched-folder run over a simulated store: ill-formed UTF-8 in a file and
# a folder name, a line feed, an escape, a backslash and a name of 255 bytes are each sent once, a second
# run sends nothing, and a fresh scan of the channel into another data root gives the uploader's names.
# Usage: upload_names_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
export QUIVERLY_CLOCK_CHECK_URLS=http://127.0.0.1:9/ QUIVERLY_UPLOAD_ADAPTIVE=0

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
channel=$("$tgsim" channel add --owner "$phone" --title Vault)
login_account "$phone"

watched="$work/watched"
long=$(printf 'L%.0s' $(seq 1 251)).bin
mkdir -p "$watched" "$watched/dir"$'\xff'
for name in 'bad'$'\xff\xfe''.bin' 'new'$'\n''line.bin' 'esc'$'\x1b''.bin' 'back\slash.bin' "$long"; do
    head -c 100 /dev/urandom >"$watched/$name"
done
head -c 100 /dev/urandom >"$watched/dir"$'\xff'"/inside.bin"
run=(upload run --folder "$watched" --channel "$channel" --phone "$phone" --no-bots)

documents() {
    "$tgsim" --json messages "$channel" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; [print(m["media"]["name"]) for m in json.load(sys.stdin)["messages"] if (m.get("media") or {}).get("type") == "document"]'
}
names() {
    python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for (name,) in db.execute("SELECT file_name FROM files WHERE status = 'active' ORDER BY file_name"):
    print(name)
PY
}

"$qvctl" "${run[@]}" >"$work/out/first.out" 2>"$work/out/first.err" || fail "the first run"
documents >"$work/out/documents.txt"
[ "$(wc -l <"$work/out/documents.txt")" = 6 ] || fail "not six documents in the channel"
[ "$(sort -u "$work/out/documents.txt" | wc -l)" = 6 ] || fail "a document was sent twice"
grep -q -x -F 'bad��.bin' "$work/out/documents.txt" || fail "the ill-formed name was not sent with U+FFFD"
grep -q -x -F 'new line.bin' "$work/out/documents.txt" || fail "the line feed was not sent as a blank"
grep -q -x -F 'esc .bin' "$work/out/documents.txt" || fail "the escape was not sent as a blank"
grep -q -x -F "$long" "$work/out/documents.txt" || fail "the 255-byte name was not sent whole"
grep -q 'MEDIA_INVALID' "$work/out/first.err" && fail "a name was refused by Telegram"

"$qvctl" "${run[@]}" >"$work/out/second.out" 2>"$work/out/second.err" || fail "the second run"
[ "$(documents | wc -l)" = 6 ] || fail "the second run sent again"
grep -q "uploaded=0" "$work/out/second.out" || fail "the second run reports uploads"

names "$QUIVERLY_DATA_DIR/database.db" >"$work/out/uploader_names.txt"
[ "$(wc -l <"$work/out/uploader_names.txt")" = 6 ] || fail "not six rows after the uploads"
export QUIVERLY_DATA_DIR="$work/data2"
login_account "$phone"
"$qvctl" channel scan --phone "$phone" --channel "$channel" >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the fresh scan"
names "$QUIVERLY_DATA_DIR/database.db" >"$work/out/scan_names.txt"
diff "$work/out/uploader_names.txt" "$work/out/scan_names.txt" >"$work/out/names.diff" ||
    fail "a fresh scan names the files otherwise than the uploader"
echo "upload names shell test passed"
