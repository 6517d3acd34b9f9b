#!/usr/bin/env bash
# Google Drive as the place of the backups, against qv-fake-drive on loopback: the consent flow through
# qvctl with a forged callback refused first, an owner-only token and no secret in any output, an upload
# that replaces its own name, a token refreshed after its lifetime, a full Drive refused before a byte is
# sent, kill -9 in the middle of an upload and of a download, and the start-up self-test of the program.
# Usage: drive_shell_test.sh QVCTL QV_FAKE_DRIVE QUIVERLY
set -euo pipefail

qvctl=$1
fake=$2
quiverly=$3
source "$(dirname "$0")/shell_work.sh"

"$fake" serve --dir "$work/drive" --port-file "$work/drive.port" --token-ttl 3 2>"$work/out/fake.err" &
pids+=("$!")
for _ in $(seq 1 100); do
    [ -s "$work/drive.port" ] && break
    sleep 0.1
done
[ -s "$work/drive.port" ] || fail "qv-fake-drive wrote no port"
base="http://127.0.0.1:$(cat "$work/drive.port")"
export QUIVERLY_DRIVE_API_BASE_URL=$base
secret="client-secret-$$-do-not-show"
mkdir -p "$QUIVERLY_DATA_DIR"
cd "$QUIVERLY_DATA_DIR"
cat >credentials.json <<JSON
{"installed": {"client_id": "shell.apps", "client_secret": "$secret",
 "auth_uri": "$base/o/oauth2/auth", "token_uri": "$base/token", "redirect_uris": ["http://localhost"]}}
JSON

param() { # param URL NAME: the decoded query value
    python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)[sys.argv[2]][0])' "$1" "$2"
}
files_named() { # files_named NAME: how many Drive files carry it
    "$fake" files --dir "$work/drive" | python3 -c 'import json, sys; print(sum(1 for f in json.load(sys.stdin) if f["name"] == sys.argv[1]))' "$1"
}

# The consent: the URL on standard error, a forged callback refused, the genuine one accepted.
"$qvctl" backup drive auth --timeout 60 >"$work/out/auth.out" 2>"$work/out/auth.err" &
auth_pid=$!
pids+=("$auth_pid")
url=
for _ in $(seq 1 200); do
    url=$(sed -n 's/^Apri nel browser: //p' "$work/out/auth.err")
    [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || fail "no authorisation URL"
redirect=$(param "$url" redirect_uri)
case $redirect in http://localhost:*/) ;; *) fail "redirect $redirect" ;; esac
[ "$(param "$url" code_challenge_method)" = S256 ] || fail "no PKCE"
forged=$(curl -s -o /dev/null -w '%{http_code}' "${redirect}?code=stolen&state=guess")
[ "$forged" = 400 ] || fail "a forged callback got $forged"
curl -s -L -o "$work/out/browser.html" "$url" || fail "the browser's fetch"
grep -q "Autorizzazione completata. Puoi tornare a Quiverly." "$work/out/browser.html" || fail "the done page"
wait "$auth_pid" || fail "auth exited non-zero"
[ "$(stat -c %a drive_token.json)" = 600 ] || fail "the token file is not 0600"
access=$(python3 -c 'import json; print(json.load(open("drive_token.json"))["access_token"])')
refresh=$(python3 -c 'import json; print(json.load(open("drive_token.json"))["refresh_token"])')

# An upload twice keeps one id.
head -c 300000 /dev/urandom >"$work/quiverly-backup-1.zip"
id1=$("$qvctl" backup drive upload "$work/quiverly-backup-1.zip" 2>"$work/out/up1.err") || fail "upload 1"
id2=$("$qvctl" backup drive upload "$work/quiverly-backup-1.zip" 2>"$work/out/up2.err") || fail "upload 2"
[ "$id1" = "$id2" ] || fail "the second upload made a new file ($id1, $id2)"
[ "$(files_named quiverly-backup-1.zip)" = 1 ] || fail "two files of one name"

# The access token lasts 3 s: after it, a listing refreshes it and goes on.
sleep 3.5
"$qvctl" --json backup drive list --limit 5 >"$work/out/list.out" 2>"$work/out/list.err" || fail "list after expiry"
python3 -c 'import json, sys; l = json.load(open(sys.argv[1])); assert l[0]["id"] == sys.argv[2] and set(l[0]) == {"id", "name", "size", "modified_time"}, l' \
    "$work/out/list.out" "$id1" || fail "the listing"
grep -q '"grant_type":"refresh_token"' "$work/drive/requests.jsonl" || fail "no refresh"
[ "$(python3 -c 'import json; print(json.load(open("drive_token.json"))["refresh_token"])')" = "$refresh" ] ||
    fail "the refresh token was lost"

# A full Drive: refused before any upload request.
used=$("$qvctl" --json backup drive quota | python3 -c 'import json, sys; print(json.load(sys.stdin)["usage"])')
"$fake" set --dir "$work/drive" --quota-limit $((used + 1000))
head -c 50000 /dev/urandom >"$work/big.zip"
mark=$(wc -l <"$work/drive/requests.jsonl")
set +e
"$qvctl" backup drive upload "$work/big.zip" >"$work/out/full.out" 2>"$work/out/full.err"
status=$?
set -e
[ "$status" = 1 ] || fail "a full Drive exited $status"
grep -q "Spazio Google Drive insufficiente." "$work/out/full.err" || fail "the insufficient-space text"
tail -n +$((mark + 1)) "$work/drive/requests.jsonl" | grep -q '"/upload/' && fail "bytes went up to a full Drive"
"$fake" set --dir "$work/drive" --quota-limit 0

# kill -9 during an upload leaves nothing on Drive; the second run lands byte for byte.
head -c 3500000 /dev/urandom >"$work/quiverly-backup-2.zip"
"$fake" set --dir "$work/drive" --chunk-delay-ms 400
"$qvctl" backup drive upload "$work/quiverly-backup-2.zip" >/dev/null 2>"$work/out/up_killed.err" &
up_pid=$!
pids+=("$up_pid")
for _ in $(seq 1 200); do
    grep -q '"content_range":"bytes 0-' "$work/drive/requests.jsonl" && break
    sleep 0.05
done
kill -9 "$up_pid"
wait "$up_pid" 2>/dev/null || true
[ "$(files_named quiverly-backup-2.zip)" = 0 ] || fail "a killed upload left a file on Drive"
"$fake" set --dir "$work/drive" --chunk-delay-ms 0
id3=$("$qvctl" backup drive upload "$work/quiverly-backup-2.zip" 2>"$work/out/up3.err") || fail "upload after kill"
cmp "$work/drive/blobs/$id3" "$work/quiverly-backup-2.zip" || fail "the upload is not byte for byte"

# kill -9 during a download leaves nothing at the destination; the second run completes.
"$fake" set --dir "$work/drive" --chunk-delay-ms 400
mkdir -p "$work/restore"
"$qvctl" backup drive download "$id3" --out "$work/restore/got.zip" >/dev/null 2>"$work/out/dl_killed.err" &
dl_pid=$!
pids+=("$dl_pid")
for _ in $(seq 1 200); do
    grep -q '"range":"bytes=0-' "$work/drive/requests.jsonl" && break
    sleep 0.05
done
sleep 0.5
kill -9 "$dl_pid"
wait "$dl_pid" 2>/dev/null || true
[ -e "$work/restore/got.zip" ] && fail "a killed download left a file at the destination"
[ -e "$work/restore/got.zip.partial" ] || fail "the download was not under way when killed"
"$fake" set --dir "$work/drive" --chunk-delay-ms 0
"$qvctl" backup drive download "$id3" --out "$work/restore/got.zip" >"$work/out/dl.out" 2>"$work/out/dl.err" ||
    fail "download after kill"
cmp "$work/restore/got.zip" "$work/quiverly-backup-2.zip" || fail "the download is not byte for byte"
[ "$(stat -c %a "$work/restore/got.zip")" = 600 ] || fail "a downloaded archive is not owner-only"
[ -e "$work/restore/got.zip.partial" ] && fail "the part file stayed"

# No token, code or secret in any output of qvctl or in the fake's request log.
for value in "$access" "$refresh" "$secret"; do
    grep -r -q -F -- "$value" "$work/out" "$work/drive/requests.jsonl" && fail "a secret reached an output"
done

# The program's own Drive self-test, on this data root's client file.
set +e
QUIVERLY_SELFTEST_DRIVE=1 QUIVERLY_ROOT="$QUIVERLY_DATA_DIR" timeout 60 "$quiverly" >"$work/out/selftest.out" 2>"$work/out/selftest.err"
status=$?
set -e
[ "$status" = 0 ] || fail "the self-test exited $status"
line=$(sed -n 's/^QUIVERLY_DRIVE_SELFTEST=//p' "$work/out/selftest.out")
python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["backend_drive_import"] and r["credentials_kind"] == "desktop" and r["oauth_url_callback_ok"], r' \
    "$line" || fail "the self-test line"
echo "drive shell test passed"
