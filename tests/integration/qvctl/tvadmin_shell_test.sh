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

# "Reinvia invito": anna's Film link reaches her again in private; a refused send marks the invite "errore".
invite=$(sql "SELECT invite_uuid FROM tv_invites WHERE user_uuid = '$anna' AND channel_id = '$film'")
link=$(sql "SELECT invite_link FROM tv_invites WHERE invite_uuid = '$invite'")
tv --json resend-invite "$invite" --phone "$phone" >"$work/out/resend.json" 2>"$work/out/resend.err" ||
    fail "tvadmin resend-invite"
"$tgsim" --json messages @demo_admin --as @anna >"$work/out/anna_chat2.json" || fail "anna's chat again"
"$tgsim" --json messages @anna --as @demo_admin >"$work/out/admin_chat.json" || fail "the account's chat with anna"
python3 - "$work/out/anna_chat2.json" "$work/out/admin_chat.json" "$work/out/resend.json" "$link" <<'EOF' ||
import json, sys
def newest(path, count):
    messages = [m for m in json.load(open(path))["messages"] if not m.get("service")]
    assert len(messages) == count, messages
    return max(messages, key=lambda m: m["id"])
text = "Invito di accesso alla libreria:\n" + sys.argv[4]
assert newest(sys.argv[1], 2)["text"] == text
sent = newest(sys.argv[2], 2)
assert sent["text"] == text and json.load(open(sys.argv[3]))["private_message_id"] == str(sent["id"]), sent
EOF
    fail "the message sent again"
sent_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["private_message_id"])' "$work/out/resend.json")
[ "$(sql "SELECT status || ':' || private_message_id FROM tv_invites WHERE invite_uuid = '$invite'")" = "inviato:$sent_id" ] ||
    fail "the resent invite is inviato with the new message id"
"$tgsim" faults add --account "$phone" --method messages.sendMessage --action rpc:400:PEER_FLOOD >/dev/null
set +e
tv resend-invite "$invite" --phone "$phone" >"$work/out/resend2.out" 2>"$work/out/resend2.err"
rc=$?
set -e
"$tgsim" faults clear >/dev/null
[ "$rc" != 0 ] || fail "a refused resend must fail"
grep -q "Reinvio fallito: " "$work/out/resend2.err" || fail "the refusal says Reinvio fallito"
[ "$(sql "SELECT status FROM tv_invites WHERE invite_uuid = '$invite'")" = errore ] || fail "the refused invite is errore"
sql "SELECT error FROM tv_invites WHERE invite_uuid = '$invite'" | grep -q PEER_FLOOD || fail "the invite keeps the reason"

# "Rimuovi dal canale": anna, a member of Film again, is banned there and her permission stays revoked.
anna_tg=$(sql "SELECT telegram_user_id FROM tv_users WHERE user_uuid = '$anna'")
[ -n "$anna_tg" ] || fail "anna's Telegram id is recorded"
tv --json remove-from-channel "$anna" "$film" --phone "$phone" >"$work/out/remove.json" 2>"$work/out/remove.err" ||
    fail "tvadmin remove-from-channel"
grep -q '"removed": *true' "$work/out/remove.json" || fail "the removal says so"
banned_role() {
    python3 -c 'import sqlite3, sys; r = sqlite3.connect(sys.argv[1]).execute("SELECT role FROM participants WHERE user_id = ? AND role = ?", (int(sys.argv[2]), "banned")).fetchone(); print(r[0] if r else "")' \
        "$work/sim/sim.db" "$1"
}
[ "$(banned_role "$anna_tg")" = banned ] || fail "anna is banned from Film in Telegram"
[ "$(sql "SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '$anna' AND channel_id = '$film'")" = revoked ] ||
    fail "the removal revokes the permission"
[ "$(sql "SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_user_removed_from_channel'")" = 1 ] ||
    fail "the removal is logged"
# Without the account only the store changes; a ban Telegram refuses still revokes, logs why and exits 1.
carla=$(sql "SELECT user_uuid FROM tv_users WHERE username = 'carla'")
tv remove-from-channel "$carla" "$serie" >"$work/out/remove2.out" 2>"$work/out/remove2.err" ||
    fail "remove-from-channel without the account"
grep -q "Client Telegram non disponibile: accesso revocato nel DB." "$work/out/remove2.out" || fail "the store-only text"
[ "$(sql "SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '$carla' AND channel_id = '$serie'")" = revoked ] ||
    fail "carla is revoked on Serie"
"$tgsim" faults add --account "$phone" --method channels.editBanned --action rpc:400:CHAT_ADMIN_REQUIRED >/dev/null
set +e
tv remove-from-channel "$anna" "$serie" --phone "$phone" >"$work/out/remove3.out" 2>"$work/out/remove3.err"
rc=$?
set -e
"$tgsim" faults clear >/dev/null
[ "$rc" = 1 ] || fail "a refused ban must exit 1, not $rc"
grep -q "Rimozione Telegram fallita; permesso revocato nel DB." "$work/out/remove3.out" || fail "the refused ban's text"
[ "$(sql "SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '$anna' AND channel_id = '$serie'")" = revoked ] ||
    fail "anna is revoked on Serie"
sql "SELECT message FROM tv_admin_logs WHERE event = 'tv_user_remove_failed'" | grep -q CHAT_ADMIN_REQUIRED ||
    fail "the refused ban is logged with its reason"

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
