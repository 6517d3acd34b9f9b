#!/usr/bin/env bash
# The address book from a shell: the account's contacts, the users it wrote to and its groups scanned into
# telegram_address_book.db, a selection kept across a second scan, and a file copied to the selected users
# and basic groups from the selection's JSON, never to an unselected user.
# Usage: addressbook_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo --username demo >/dev/null
# 60 contacts, the last one deleted later.
for i in $(seq 10 69); do
    "$tgsim" user add --phone "+3933300000$i" --first "Contatto$i" --username "contact$i" >/dev/null
    "$tgsim" contact add "+3933300000$i" --as "$phone" >/dev/null
done
# 5 users the account writes to: one is a contact, one a bot.
for i in 1 2 3; do
    "$tgsim" user add --phone "+3934400000$i" --first "Chat$i" --username "chatuser$i" >/dev/null
    "$tgsim" send --as "$phone" --to "@chatuser$i" "ciao" >/dev/null
done
"$tgsim" send --as "$phone" --to @contact10 "ciao" >/dev/null
"$tgsim" bot add --owner "$phone" --username vault_bot >/dev/null
"$tgsim" post text @vault_bot /start --as "$phone" >/dev/null
"$tgsim" user set +393330000069 --delete >/dev/null
# 2 basic groups, a supergroup and a broadcast channel the account belongs to.
g1=$("$tgsim" group add --owner "$phone" --title Famiglia)
g2=$("$tgsim" group add --owner "$phone" --title Lavoro)
"$tgsim" member add "$g1" @chatuser1 >/dev/null
"$tgsim" channel add --owner "$phone" --title Club --username clubgroup --megagroup >/dev/null
src=$("$tgsim" channel add --owner "$phone" --title Archivio)
printf 'bytes of a.mkv' >"$work/a.mkv"
"$tgsim" post file "$src" "$work/a.mkv" --as "$phone" --document --caption "FileName: a.mkv" >/dev/null

login_account "$phone"
"$qvctl" addressbook scan --phone "$phone" --kind user >"$work/out/users.out" 2>"$work/out/users.err" ||
    fail "the users scan"
account=$("$tgsim" --json user show "$phone" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
grep -q -x "rows 63 selected 0 account $account" "$work/out/users.out" || fail "the users scan's line"
"$qvctl" --json addressbook list --kind user --account "$account" >"$work/out/users.json" || fail "the users list"
python3 - "$work/out/users.json" "$account" <<'PY' || fail "the users rows"
import json, sys
rows = json.load(open(sys.argv[1]))
by = {r["username"]: r for r in rows}
assert len(rows) == len(by) == 63, len(rows)
assert all(("contact%d" % i) in by for i in range(10, 69)) and "contact69" not in by, sorted(by)
assert by["contact10"]["source"] == "contacts+dialogs", by["contact10"]
assert by["contact10"]["phone"] == "393330000010", by["contact10"]
assert by["chatuser1"]["source"] == "dialogs" and by["chatuser1"]["phone"] == "", by["chatuser1"]
assert by["vault_bot"]["is_bot"] == 1 and by["contact11"]["is_bot"] == 0
assert all(r["peer_id"] != sys.argv[2] for r in rows), "the account itself"
assert all(r["access_hash"] for r in rows)
PY
"$qvctl" addressbook scan --phone "$phone" --kind group >"$work/out/groups.out" 2>"$work/out/groups.err" ||
    fail "the groups scan"
grep -q -x "rows 3 selected 0 account $account" "$work/out/groups.out" || fail "the groups scan's line"
"$qvctl" --json addressbook list --kind group --account "$account" >"$work/out/groups.json"
python3 - "$work/out/groups.json" "${g1#-}" "${g2#-}" <<'PY' || fail "the groups rows"
import json, sys
rows = {r["display_name"]: r for r in json.load(open(sys.argv[1]))}
assert sorted(rows) == ["Club", "Famiglia", "Lavoro"], sorted(rows)
for name, gid in (("Famiglia", sys.argv[2]), ("Lavoro", sys.argv[3])):
    assert rows[name]["entity_type"] == "chat" and rows[name]["access_hash"] == "" and rows[name]["peer_id"] == gid
assert rows["Club"]["entity_type"] == "megagroup" and rows["Club"]["access_hash"]
PY

# Two users and the two basic groups selected; a second scan keeps them.
c10=$(python3 -c 'import json,sys; print([r["peer_id"] for r in json.load(open(sys.argv[1])) if r["username"]=="contact10"][0])' "$work/out/users.json")
chat1=$(python3 -c 'import json,sys; print([r["peer_id"] for r in json.load(open(sys.argv[1])) if r["username"]=="chatuser1"][0])' "$work/out/users.json")
[ "$("$qvctl" addressbook select --kind user --account "$account" --peer "$c10" --peer "$chat1" --peer "$c10")" = 2 ] ||
    fail "the users selection"
[ "$("$qvctl" addressbook select --kind group --account "$account" --peer "${g1#-}" --peer "${g2#-}")" = 2 ] ||
    fail "the groups selection"
"$qvctl" addressbook scan --phone "$phone" --kind user >"$work/out/again.out" 2>&1 || fail "the second scan"
grep -q -x "rows 63 selected 2 account $account" "$work/out/again.out" || fail "the second scan lost the selection"

# The file to the selected groups and users, from the selection's own JSON.
folder=$("$qvctl" fm mkdir F)
"$qvctl" channel scan --phone "$phone" --channel "$src" --folder "$folder" >"$work/out/scan.out" 2>&1 || fail "channel scan"
"$qvctl" --json fm collect-send --folder "$folder" >"$work/out/jobs.jsonl" 2>"$work/out/collect.err" || fail "collect-send"
for kind in group user; do
    "$qvctl" --json addressbook list --kind "$kind" --account "$account" --selected >"$work/out/to_$kind.json"
    "$qvctl" channel copy --phone "$phone" --jobs "$work/out/jobs.jsonl" --to "$(cat "$work/out/to_$kind.json")" \
        >"$work/out/copy_$kind.out" 2>"$work/out/copy_$kind.err" || fail "channel copy to the ${kind}s"
done
docs() { "$tgsim" --json messages "$1" --as "$2" | python3 -c '
import json, sys
data = json.load(sys.stdin)
messages = data if isinstance(data, list) else data.get("messages", [])
print(sum(1 for m in messages if m.get("media")))'; }
[ "$(docs "$g1" "$phone")" = 1 ] || fail "Famiglia has no file"
[ "$(docs "$g2" "$phone")" = 1 ] || fail "Lavoro has no file"
[ "$(docs @demo @contact10)" = 1 ] || fail "c10 has no file"
[ "$(docs @demo @chatuser1)" = 1 ] || fail "chat1 has no file"
[ "$(docs @demo @chatuser2)" = 0 ] || fail "an unselected user got the file"

mode=$(stat -c %a "$QUIVERLY_DATA_DIR/telegram_address_book.db")
[ "$mode" = 600 ] || fail "telegram_address_book.db is mode $mode"

# Bad input: an unknown kind is a usage error and changes nothing.
set +e
"$qvctl" addressbook list --kind channel --account "$account" >"$work/out/bad.out" 2>"$work/out/bad.err"
rc=$?
set -e
[ "$rc" = 2 ] || fail "a bad kind exits $rc"
echo "ok"
