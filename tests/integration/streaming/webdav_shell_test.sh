#!/usr/bin/env bash
# The WebDAV share of the harness's server as outside clients see it: files in /Film, /Film/Sub and a
# three-part group exported as "Film", the password set with qvctl. curl checks OPTIONS, the challenge,
# the loopback rule (a client bound to 127.0.0.2 is remote, with "WEBDAV_ALLOW_LAN": "false" written by
# hand), Depth infinity and the write refusals;
# rclone lists the tree with the group as one file, cadaver lists the folders, litmus finds every suite's
# init passing and its begin refused (405, or the Basic challenge with a wrong password); once qvctl
# clears the password the share refuses everything. A client program that is missing is skipped with a
# message; curl is required.
# Usage: webdav_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

password='pass:word-42' # a colon: the credentials split at the first one
data="$work/data"
mkdir -p "$data" "$work/in" "$work/home"
head -c 300000 /dev/urandom >"$work/in/top.mkv"
head -c 120000 /dev/urandom >"$work/in/deep.mkv"
head -c 900001 /dev/urandom >"$work/in/big.mkv"

"$harness" --data-root "$data" --port 0 --fixture --bots 2 --register-bots \
    --post "$work/in/top.mkv" --post "$work/in/deep.mkv=/Film/Sub" --post-parts 3 "$work/in/big.mkv" \
    --webdav Film=/Film >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 3
wait_for_webdav_url

export QUIVERLY_DATA_DIR="$data"
printf '%s\n' "$password" | "$qvctl" webdav password >/dev/null || fail "qvctl webdav password"
grep -q '"WEBDAV_AUTH_PASSWORD_HASH": "[^"]' "$data/config.json" || fail "no hash in config.json"
if grep -qF "$password" "$data/config.json"; then fail "the password itself is in config.json"; fi
# The LAN switch written by hand as text: "false" keeps other machines out, as the settings store reads it.
python3 - "$data/config.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["WEBDAV_ALLOW_LAN"] = "false"
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2)
PY
sleep 2.5 # the share reads its settings at most every 2 s

# status [curl options...]: the answer's status line code; headers in $work/h, body in $work/b.
status() { curl -sS --max-time 20 -o "$work/b" -D "$work/h" -w '%{http_code}' "$@"; }
header() { tr -d '\r' <"$work/h" | sed -n "s/^$1: //Ip" | tail -n 1; }
creds=(-u "quiverly:$password")

[ "$(status "${creds[@]}" -X OPTIONS "$url")" = 200 ] || fail "OPTIONS: $(cat "$work/b")"
[ "$(header DAV)" = 1 ] || fail "DAV header: $(header DAV)"
[ "$(header Allow)" = "OPTIONS, PROPFIND, GET, HEAD" ] || fail "Allow: $(header Allow)"

[ "$(status -X PROPFIND -H 'Depth: 1' "$url")" = 401 ] || fail "PROPFIND without credentials"
[ "$(header WWW-Authenticate)" = 'Basic realm="Quiverly WebDAV", charset="UTF-8"' ] ||
    fail "challenge: $(header WWW-Authenticate)"
[ "$(status --interface 127.0.0.2 "${creds[@]}" -X PROPFIND -H 'Depth: 1' "$url")" = 403 ] ||
    fail "a client on 127.0.0.2 is not refused"
[ "$(status "${creds[@]}" -X PROPFIND -H 'Depth: infinity' "$url")" = 403 ] || fail "Depth infinity"
grep -q 'propfind-finite-depth' "$work/b" || fail "Depth infinity body: $(cat "$work/b")"
[ "$(status "${creds[@]}" -X PROPFIND -H 'Depth: 1' "${url}Film/")" = 207 ] || fail "PROPFIND Film"

[ "$(status -X PUT --data-binary @"$work/in/deep.mkv" "${url}Film/new.mkv")" = 401 ] || fail "PUT without credentials"
[ "$(status "${creds[@]}" -X PUT --data-binary @"$work/in/deep.mkv" "${url}Film/new.mkv")" = 405 ] ||
    fail "PUT with credentials"
[ "$(header Allow)" = "OPTIONS, PROPFIND, GET, HEAD" ] || fail "PUT Allow: $(header Allow)"

# The listing qvctl prints is the one clients read.
"$qvctl" webdav tree Film --json >"$work/tree.json" || fail "qvctl webdav tree"
python3 - "$work/tree.json" <<'EOF' || fail "qvctl webdav tree: $(cat "$work/tree.json")"
import json, sys
rows = {r["name"]: (r["kind"], r["size"]) for r in json.load(open(sys.argv[1]))}
assert rows == {"Sub": ("dir", None), "top.mkv": ("file", 300000), "big.mkv": ("file", 900001)}, rows
EOF

if command -v rclone >/dev/null; then
    export RCLONE_CONFIG_QV_TYPE=webdav RCLONE_CONFIG_QV_URL="$url" RCLONE_CONFIG_QV_VENDOR=other
    export RCLONE_CONFIG_QV_USER=quiverly
    RCLONE_CONFIG_QV_PASS=$(printf '%s' "$password" | rclone obscure -)
    export RCLONE_CONFIG_QV_PASS
    : >"$work/rclone.conf"
    rclone --config "$work/rclone.conf" lsjson -R qv: >"$work/lsjson" 2>"$work/rclone.err" ||
        fail "rclone lsjson: $(cat "$work/rclone.err")"
    python3 - "$work/lsjson" <<'EOF' || fail "rclone listing: $(cat "$work/lsjson")"
import json, sys
got = {(e["Path"], e["Size"] if not e["IsDir"] else None, e["IsDir"]) for e in json.load(open(sys.argv[1]))}
want = {("Film", None, True), ("Film/Sub", None, True), ("Film/top.mkv", 300000, False),
        ("Film/Sub/deep.mkv", 120000, False), ("Film/big.mkv", 900001, False)}
assert got == want, got
EOF
    echo "rclone: listing as expected"
else
    echo "skip: rclone missing"
fi

if command -v cadaver >/dev/null; then
    printf 'machine 127.0.0.1\nlogin quiverly\npassword %s\n' "$password" >"$work/home/.netrc"
    chmod 600 "$work/home/.netrc"
    printf 'ls\ncd Film\nls\ncd Sub\nls\nquit\n' | HOME="$work/home" cadaver "$url" >"$work/cadaver.out" 2>&1 ||
        fail "cadaver: $(cat "$work/cadaver.out")"
    for want in 'Coll: *Film' 'Coll: *Sub' 'top.mkv *300000' 'big.mkv *900001' 'deep.mkv *120000'; do
        grep -Eq "$want" "$work/cadaver.out" || fail "cadaver shows no \"$want\": $(cat "$work/cadaver.out")"
    done
    echo "cadaver: folders listed"
else
    echo "skip: cadaver missing"
fi

if command -v litmus >/dev/null; then
    revision() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(
        "SELECT revision FROM quiverly_fs_revision").fetchone()[0])' "$data/database.db"; }
    before=$(revision)
    (cd "$work" && litmus -k "$url" quiverly "$password" >"$work/litmus.out" 2>&1) || true
    [ "$(grep -Ec '0\. init\.+ pass$' "$work/litmus.out")" = 5 ] || fail "litmus init: $(cat "$work/litmus.out")"
    [ "$(grep -Ec '1\. begin\.+ FAIL .*: 405 Method Not Allowed$' "$work/litmus.out")" = 5 ] ||
        fail "litmus begin: $(cat "$work/litmus.out")"
    [ "$(revision)" = "$before" ] || fail "litmus changed the index's revision"
    (cd "$work" && litmus "$url" quiverly "not the password" >"$work/litmus-wrong.out" 2>&1) || true
    grep -Eq '1\. begin\.+ FAIL .*rejected Basic challenge$' "$work/litmus-wrong.out" || fail "litmus, wrong password: $(cat "$work/litmus-wrong.out")"
    echo "litmus: init passes, begin refused"
else
    echo "skip: litmus missing"
fi

"$qvctl" webdav password --clear >/dev/null || fail "qvctl webdav password --clear"
sleep 2.5
[ "$(status "${creds[@]}" -X PROPFIND -H 'Depth: 0' "$url")" = 403 ] || fail "PROPFIND after --clear"
[ "$(cat "$work/b")" = "Password WebDAV non impostata" ] || fail "after --clear: $(cat "$work/b")"

stop_harness
echo "ok"
