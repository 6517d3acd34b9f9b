#!/usr/bin/env bash
# A logged-in data root is backed up plain and encrypted, checked with outside tools, restored into a fresh
# root where the bots work without a login, and damaged, reduced, hostile or locked cases change nothing.
# Usage: backup_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
token=$("$tgsim" bot add --owner "$phone" --username one_bot)
channel=$("$tgsim" channel add --owner "$phone" --title Film)
"$tgsim" admin set "$channel" @one_bot --rights post,edit,delete >/dev/null
printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
login_account "$phone"
"$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 >"$work/out/detect1.out" 2>&1 ||
    fail "bot detect"
data=$QUIVERLY_DATA_DIR
ls "$data"/*.session >/dev/null || fail "the login left no session file"

# Every file of a root with its hash, the logs and backups aside.
tree_hash() {
    (cd "$1" && find . -type f ! -path './logs/*' ! -path './backups/*' ! -name quiverly.instance.lock \
        -exec sha256sum {} + | sort)
}

# A plain archive: a valid zip, owner-only, with no session file and no bot token.
plain=$("$qvctl" backup create --out "$work/archives" 2>"$work/out/plain.err") || fail "plain backup"
grep -q "Backup creato senza credenziali e sessioni" "$work/out/plain.err" || fail "the plain notice"
unzip -t "$plain" >"$work/out/unzip_plain.out" || fail "unzip -t of the plain archive"
[ "$(stat -c %a "$plain")" = 600 ] || fail "the plain archive is not 0600"
unzip -l "$plain" | grep -q '\.session' && fail "a plain archive holds a session file"
unzip -p "$plain" | grep -a -q -F "$token" && fail "a plain archive holds the bot token"
unzip -l "$plain" | grep ' database.db$' >/dev/null || fail "the plain archive lacks the index"

# An encrypted archive that an independent Fernet (hmac + openssl) opens into a valid zip.
key=$(python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(32)).decode())')
enc=$(printf %s "$key" | "$qvctl" backup create --out "$work/archives" --encrypt 2>/dev/null) || fail "encrypted backup"
case "$enc" in *.zip.enc) ;; *) fail "the encrypted archive is $enc" ;; esac
ls "$work/archives" | grep -q '\.zip$' && [ "$(ls "$work/archives" | grep -c '\.zip$')" -ne 1 ] &&
    fail "a plain copy of the encrypted archive exists"
python3 - "$enc" "$key" "$work/decrypted.zip" <<'PY' || fail "independent decryption"
import base64, hashlib, hmac, subprocess, sys
token = base64.urlsafe_b64decode(open(sys.argv[1], "rb").read())
key = base64.urlsafe_b64decode(sys.argv[2])
assert token[0] == 0x80
assert hmac.compare_digest(hmac.new(key[:16], token[:-32], hashlib.sha256).digest(), token[-32:])
plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key[16:].hex(), "-iv", token[9:25].hex()],
                       input=token[25:-32], capture_output=True, check=True).stdout
open(sys.argv[3], "wb").write(plain)
PY
unzip -t "$work/decrypted.zip" >"$work/out/unzip_enc.out" || fail "unzip -t of the decrypted archive"

# Restored into a fresh root: equal databases, settings (root paths aside) and sessions.
fresh=$work/fresh
printf %s "$key" | "$qvctl" backup restore "$enc" --root "$fresh" >"$work/out/restore.out" 2>&1 || fail "restore"
for db in database.db bot_access.db; do
    [ "$(sqlite3 "$data/$db" .dump)" = "$(sqlite3 "$fresh/$db" .dump)" ] || fail "$db differs after the restore"
done
for s in "$data"/*.session; do cmp "$s" "$fresh/$(basename "$s")" || fail "session $(basename "$s") differs"; done
python3 - "$data" "$fresh" <<'PY' || fail "config.json differs"
import json, os, sys
old, new = (os.path.realpath(p) for p in sys.argv[1:3])
a = json.load(open(os.path.join(old, "config.json")))
b = json.load(open(os.path.join(new, "config.json")))
text = json.dumps(a).replace(old, new)
assert json.loads(text) == b, [k for k in a if json.loads(json.dumps(a[k]).replace(old, new)) != b.get(k)]
PY
QUIVERLY_DATA_DIR=$fresh "$qvctl" bot detect --phone "$phone" --channel "$channel" --delay-ms 0 \
    >"$work/out/detect2.out" 2>&1 || fail "bot detect in the restored root"

# Damaged, reduced and hostile archives: refused or confined, the root unchanged.
before=$(tree_hash "$fresh")
head -c 2000 "$plain" >"$work/archives/cut.zip"
python3 - "$plain" "$work/archives/reduced.zip" "$work/archives/evil.zip" <<'PY'
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], "w") as out:
    for info in src.infolist():
        if info.filename != "database.db":
            out.writestr(info, src.read(info))
with zipfile.ZipFile(sys.argv[3], "w") as out:
    out.writestr("../evil.json", "{}")
    out.writestr("a/../../evil2.json", "{}")
    out.writestr("/tmp/evil3.json", "{}")
    out.writestr("ok.json", "{}")
PY
for bad in cut reduced; do
    set +e
    "$qvctl" backup inspect "$work/archives/$bad.zip" >"$work/out/inspect_$bad.out" 2>&1
    rc_inspect=$?
    "$qvctl" backup restore "$work/archives/$bad.zip" --root "$fresh" >"$work/out/restore_$bad.out" 2>&1
    rc_restore=$?
    set -e
    [ "$rc_inspect" -eq 1 ] || fail "inspect of the $bad archive exits $rc_inspect"
    [ "$rc_restore" -eq 1 ] || fail "restore of the $bad archive exits $rc_restore"
    [ "$(tree_hash "$fresh")" = "$before" ] || fail "the $bad archive changed the root"
done
"$qvctl" backup restore "$work/archives/evil.zip" --root "$fresh" >"$work/out/restore_evil.out" 2>&1 ||
    fail "the hostile archive's safe member"
[ -f "$fresh/ok.json" ] || fail "the safe member was not restored"
for f in "$work/evil.json" "$work/evil2.json" /tmp/evil3.json "$fresh/evil.json"; do
    [ -e "$f" ] && fail "a traversal member was written: $f"
done

# While Quiverly holds the root's lock, restore and recover are refused.
flock "$fresh/quiverly.instance.lock" sleep 60 &
pids+=("$!")
# Until the holder has the lock (a loaded machine may start it late).
for _ in $(seq 1 200); do
    flock -n "$fresh/quiverly.instance.lock" true 2>/dev/null || break
    sleep 0.05
done
flock -n "$fresh/quiverly.instance.lock" true 2>/dev/null && fail "the stand-in for Quiverly never took the lock"
before=$(tree_hash "$fresh")
set +e
printf %s "$key" | "$qvctl" backup restore "$enc" --root "$fresh" >"$work/out/restore_locked.out" 2>&1
rc_locked=$?
"$qvctl" backup recover --root "$fresh" >"$work/out/recover_locked.out" 2>&1
rc_recover=$?
set -e
[ "$rc_locked" -eq 1 ] && [ "$rc_recover" -eq 1 ] || fail "a locked root was not refused"
grep -q "close it first" "$work/out/restore_locked.out" || fail "the refusal names the running program"
[ "$(tree_hash "$fresh")" = "$before" ] || fail "the refused restore changed the root"
echo "backup shell test passed"
