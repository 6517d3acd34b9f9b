#!/usr/bin/env bash
# The TV app's administration from a shell: the store under qvctl tvadmin, and the Telegram facts brought in
# through the user account that qvctl logged in, over a simulated Telegram that qv-tgsim changes meanwhile.
# Usage: tvadmin_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
db="$QUIVERLY_DATA_DIR/database.db"

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo --username demo_admin >/dev/null
"$tgsim" user add --phone +390000000002 --first Anna --last Rossi --username anna >/dev/null
"$tgsim" user add --phone +390000000003 --first Carla --username carla >/dev/null
film=$("$tgsim" channel add --owner "$phone" --title Film)
serie=$("$tgsim" channel add --owner "$phone" --title Serie)
backup=$("$tgsim" channel add --owner "$phone" --title Backup)
older=$("$tgsim" channel add --owner "$phone" --title "Backup vecchi")
login_account "$phone"

tv() { "$qvctl" tvadmin "$@"; }
sql() { python3 -c 'import sqlite3, sys; print("\n".join("|".join("" if v is None else str(v) for v in r) for r in sqlite3.connect(sys.argv[1]).execute(sys.argv[2])))' "$db" "$1"; }

# init twice keeps an edited setting.
tv init >/dev/null || fail "tvadmin init"
tv settings set check_interval_hours 12 >/dev/null || fail "settings set"
tv init >/dev/null || fail "tvadmin init again"
[ "$(tv --json settings | python3 -c 'import json, sys; print(json.load(sys.stdin)["check_interval_hours"])')" = 12 ] ||
    fail "init must keep an edited check_interval_hours"

# The backup channel: two conforming backups, one with a run of digits, a photo and a zip.
mkdir -p "$work/files"
for name in backup_a1b2c3d4e5f6.enc backup_0f3e9a1c-77b2.enc backup_12345678901234.enc archive.zip; do
    printf 'bytes of %s' "$name" >"$work/files/$name"
    "$tgsim" post file "$backup" "$work/files/$name" --as "$phone" --document --caption "user_uuid: u-$name" >/dev/null
done
python3 - "$work/files/picture.ppm" <<'EOF'
import sys
open(sys.argv[1], "wb").write(b"P6\n4 3\n255\n" + bytes([40, 120, 200]) * 12)
EOF
"$tgsim" post photo "$backup" "$work/files/picture.ppm" --as "$phone" >/dev/null || fail "post photo"
scan_began=$(date +%s)
[ "$(tv scan-backups --phone "$phone" --channel "$backup" --limit 300 2>"$work/out/scan.err")" = 3 ] ||
    fail "scan-backups must register 3 backups"
tv --json backups >"$work/out/backups.json" || fail "tvadmin backups"
python3 - "$work/out/backups.json" <<'EOF' || fail "backups listing"
import json, sys
rows = json.load(open(sys.argv[1]))
assert [r["valid_encryption"] for r in rows] == [1, 1, 0], rows
EOF
[ "$(tv --json settings | python3 -c 'import json, sys; print(json.load(sys.stdin)["last_backup_check"])')" -ge "$scan_began" ] ||
    fail "last_backup_check is before the scan began"

# Invites to two channels and one that does not exist: one private message with two links.
tv --json invite --phone "$phone" --user @anna --channel "$film" --channel "$serie" --channel -1009999999999 \
    --label "$film=Film" >"$work/out/invite.json" 2>"$work/out/invite.err" || fail "tvadmin invite"
python3 - "$work/out/invite.json" <<'EOF' || fail "invite result"
import json, sys
r = json.load(open(sys.argv[1]))
assert (r["sent_links"], r["links"], r["total"]) == (2, 2, 3), r
EOF
"$tgsim" --json messages @demo_admin --as @anna >"$work/out/anna_chat.json" || fail "anna's chat"
python3 - "$work/out/anna_chat.json" <<'EOF' || fail "the private message"
import json, sys
messages = [m for m in json.load(open(sys.argv[1]))["messages"] if not m.get("service")]
assert len(messages) == 1, messages
lines = messages[0]["text"].split("\n")
assert lines[0] == "Invito di accesso alla libreria:", lines
assert len(lines) == 3 and all("https://t.me/+" in l for l in lines[1:]), lines
EOF
[ "$(sql "SELECT group_concat(status, ',') FROM (SELECT status FROM tv_invites ORDER BY id)")" = "inviato,inviato,errore" ] ||
    fail "invite states"
[ "$(sql "SELECT status FROM tv_user_channel_permissions WHERE channel_id = '-1009999999999'")" = allowed ] ||
    fail "the failed channel stays allowed"

# A private message that fails leaves the links made but none sent.
"$tgsim" faults add --account "$phone" --method messages.sendMessage --action rpc:400:PEER_FLOOD >/dev/null
tv --json invite --phone "$phone" --user @carla --channel "$film" --channel "$serie" >"$work/out/carla.json" \
    2>"$work/out/carla.err" || fail "tvadmin invite carla"
python3 - "$work/out/carla.json" <<'EOF' || fail "carla's invite result"
import json, sys
r = json.load(open(sys.argv[1]))
assert (r["sent_links"], r["links"], r["total"]) == (0, 2, 2), r
EOF
"$tgsim" faults clear >/dev/null

# A revoked user who is (again) a member stays revoked through the real-state sync, with a warning row.
anna=$(sql "SELECT user_uuid FROM tv_users WHERE username = 'anna'")
[ -n "$anna" ] || fail "anna is recorded"
tv settings set master_channel_id "$film" >/dev/null
tv permission set "$anna" "$film" revoked >/dev/null || fail "permission set revoked"
"$tgsim" member add "$film" @anna >/dev/null || fail "member add"
tv sync-real --phone "$phone" >"$work/out/sync.out" 2>"$work/out/sync.err" || fail "tvadmin sync-real"
[ "$(sql "SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '$anna' AND channel_id = '$film'")" = revoked ] ||
    fail "the sync must keep the revocation"
tv --json logs >"$work/out/logs.json"
grep -q tv_permission_revoked_member "$work/out/logs.json" || fail "the revoked member is logged"

# Seven backups of one user; the clean-up is killed once its first deletion is done.
for i in 1 2 3 4 5 6 7; do
    printf 'old %s' "$i" >"$work/files/old$i.enc"
    "$tgsim" post file "$older" "$work/files/old$i.enc" --as "$phone" --document --name "backup_aaaabbbbccc$i.enc" \
        --caption "user_uuid: sette" >/dev/null
done
[ "$(tv scan-backups --phone "$phone" --channel "$older" 2>>"$work/out/scan.err")" = 7 ] || fail "seven backups"
channel_ids() {
    "$tgsim" --json messages "$older" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; print(" ".join(sorted(str(m["id"]) for m in json.load(sys.stdin)["messages"] if m.get("media"))))'
}
"$tgsim" faults add --account "$phone" --method channels.deleteMessages --action delay:4000 --times -1 >/dev/null
"$qvctl" tvadmin cleanup --keep 5 --phone "$phone" >"$work/out/cleanup1.out" 2>"$work/out/cleanup1.err" &
pids=("$!")
for _ in $(seq 1 200); do
    [ "$(channel_ids | wc -w)" -lt 7 ] && break
    sleep 0.05
done
[ "$(channel_ids | wc -w)" = 6 ] || fail "the first deletion did not happen"
sleep 0.5 # well inside the second deletion's delay
kill -9 "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()
present=$(channel_ids)
deleted=$(sql "SELECT message_id FROM tv_user_backups WHERE channel_id = '$older' AND status = 'deleted'")
[ "$(echo "$deleted" | wc -w)" = 1 ] || fail "one row must be marked deleted after the kill, got: $deleted"
for id in $deleted; do
    case " $present " in *" $id "*) fail "row $id is marked deleted but its message stays";; esac
done
"$tgsim" faults clear >/dev/null
tv --json cleanup --keep 5 --phone "$phone" >"$work/out/cleanup2.json" 2>"$work/out/cleanup2.err" || fail "cleanup again"
[ "$(channel_ids | wc -w)" = 5 ] || fail "five backups stay in the channel"
[ "$(sql "SELECT status || ':' || COUNT(*) FROM tv_user_backups WHERE channel_id = '$older' GROUP BY status ORDER BY status")" = \
    "$(printf 'active:5\ndeleted:2')" ] || fail "5 active and 2 deleted rows"
[ "$(sql "PRAGMA integrity_check")" = ok ] || fail "integrity check"

# A bad status is a usage error and writes nothing.
before=$(sql "SELECT (SELECT COUNT(*) FROM tv_user_channel_permissions) || '/' || (SELECT COUNT(*) FROM tv_admin_logs)")
set +e
tv permission set "$anna" "$film" owner >"$work/out/bad.out" 2>"$work/out/bad.err"
rc=$?
set -e
[ "$rc" = 2 ] || fail "an unknown status must exit 2, not $rc"
[ "$(sql "SELECT (SELECT COUNT(*) FROM tv_user_channel_permissions) || '/' || (SELECT COUNT(*) FROM tv_admin_logs)")" = "$before" ] ||
    fail "a refused status wrote something"
echo "tvadmin shell test passed"
