#!/usr/bin/env bash
# The move to another Telegram number from a shell, over a simulated store: three wrong codes and a kill -9
# while the code is awaited change nothing; a keep switch leaves a checked backup and only the new login;
# a reset switch archives the old index whole at recovery and the account's session works at once.
# A second reset is applied by the program's own start, before anything opens a database.
# Usage: account_switch_shell_test.sh QVCTL QV_TGSIM QUIVERLY
set -euo pipefail

qvctl=$1
tgsim=$2
quiverly=$3
source "$(dirname "$0")/shell_work.sh"
old=+390000000001
new=+390000000002
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)
"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$old" --first Old >/dev/null
"$tgsim" user add --phone "$new" --first New --password "two step" >/dev/null
channel=$("$tgsim" channel add --owner "$new" --title Vault)
printf 'movie bytes' >"$work/v1.mkv"
"$tgsim" post file "$channel" "$work/v1.mkv" --as "$new" --document >/dev/null

login_account "$old"
"$qvctl" fm mkdir Kept >/dev/null || fail "fm mkdir"
index="$QUIVERLY_DATA_DIR/database.db"

# The index as SQL text; "nologin" leaves the saved login out.
dump() {
    python3 - "$1" "${2:-}" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for line in db.iterdump():
    if sys.argv[2] == "nologin" and 'INSERT INTO "telegram_sessions"' in line:
        continue
    print(line)
EOF
}
logins() { python3 -c 'import sqlite3, sys; print(",".join(r[0] for r in sqlite3.connect(sys.argv[1]).execute("SELECT phone FROM telegram_sessions ORDER BY rowid")))' "$1"; }

dump "$index" >"$work/before.sql"
cp "$QUIVERLY_DATA_DIR/$old.session" "$work/old.session"
unchanged() {
    dump "$index" | cmp -s - "$work/before.sql" || fail "$1: the index changed"
    cmp -s "$QUIVERLY_DATA_DIR/$old.session" "$work/old.session" || fail "$1: the old session changed"
    [ ! -e "$QUIVERLY_DATA_DIR/account_switch_pending.json" ] || fail "$1: a journal was left"
}

# Starts `account switch` ($@ after the phone) reading its answers from a fifo on fd 3; sets $switch_pid.
start_switch() {
    rm -f "$work/answers"
    mkfifo "$work/answers"
    "$qvctl" --json account switch --phone "$new" "${api[@]}" "$@" <"$work/answers" \
        >"$work/out/switch.out" 2>"$work/out/switch.err" &
    switch_pid=$!
    pids+=("$switch_pid")
    exec 3>"$work/answers"
}
# The code Telegram sent for this run, once qvctl asked for it (a loaded machine may take a while).
asked_code() {
    for _ in $(seq 1 2400); do
        grep -q "Codice di accesso richiesto" "$work/out/switch.err" 2>/dev/null && break
        kill -0 "$switch_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q "Codice di accesso richiesto" "$work/out/switch.err" || fail "no code was asked"
    login_code "$new"
}
end_switch() {
    exec 3>&-
    set +e
    wait "$switch_pid"
    rc=$?
    set -e
    pids=()
}

# Bad input: refused before anything is copied.
set +e
"$qvctl" account switch --phone 3900 "${api[@]}" --mode keep >"$work/out/bad.out" 2>"$work/out/bad.err"
rc_phone=$?
"$qvctl" account switch --phone "$new" "${api[@]}" --mode reset >"$work/out/bad.out" 2>"$work/out/bad.err"
rc_yes=$?
set -e
[ "$rc_phone" = 2 ] && [ "$rc_yes" = 2 ] || fail "bad input was not refused ($rc_phone, $rc_yes)"
grep -q -- "--yes" "$work/out/bad.err" || fail "reset without --yes does not say why"
! compgen -G "$QUIVERLY_DATA_DIR/backups/account-switch-*" >/dev/null || fail "refused input made a backup"

# Three wrong codes: the switch ends, nothing of the old account changed.
start_switch --mode keep
asked_code >/dev/null
printf '00000\n00001\n00002\n' >&3
end_switch
[ "$rc" = 1 ] || fail "three wrong codes ended with $rc"
grep -q "Errore verifica codice" "$work/out/switch.err" || fail "the third failure is not told"
[ "$(grep -c "Tentativo" "$work/out/switch.err")" = 2 ] || fail "two warnings before the third failure"
unchanged "three wrong codes"

# kill -9 while the code is awaited.
start_switch --mode reset --yes
asked_code >/dev/null
kill -9 "$switch_pid"
end_switch
unchanged "kill -9"

# A keep switch: code and password; the backup it made is checked, the saved login is the new one alone.
# (A second later than the last attempt: its backup folder, named by the second, is its own.)
sleep 1
start_switch --mode keep
code=$(asked_code)
printf '%s\ntwo step\n' "$code" >&3
end_switch
[ "$rc" = 0 ] || fail "the keep switch ended with $rc"
[ "$(logins "$index")" = "$new" ] || fail "telegram_sessions holds $(logins "$index")"
cmp -s "$QUIVERLY_DATA_DIR/$old.session" "$work/old.session" || fail "the old session file moved"
[ -s "$QUIVERLY_DATA_DIR/$new.session" ] || fail "no session of the new number"
dump "$index" nologin | cmp -s - <(grep -v 'INSERT INTO "telegram_sessions"' "$work/before.sql") ||
    fail "keep changed the index beyond the login"
backup=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["backup"])' "$work/out/switch.out")
python3 - "$backup" "$work/before.sql" <<'EOF' || fail "the keep switch's backup"
import json, os, sqlite3, sys
folder, before = sys.argv[1], open(sys.argv[2]).read()
manifest = json.load(open(os.path.join(folder, "manifest.json")))
assert list(manifest) == ["created_at", "mode", "root", "copied"], manifest
on_disk = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n != "manifest.json")
assert sorted(manifest["copied"]) == on_disk, (manifest["copied"], on_disk)
for path in manifest["copied"]:
    if path.endswith(".db"):
        db = sqlite3.connect(path)
        assert db.execute("PRAGMA quick_check").fetchone()[0] == "ok", path
copy = sqlite3.connect(os.path.join(folder, "database.db"))
assert "\n".join(copy.iterdump()) + "\n" == before, "the copy's dump differs from the index it copied"
EOF

# A reset switch of the same number: the running index stays until the journal is applied by recover.
dump "$index" >"$work/before_reset.sql"
sleep 1
start_switch --mode reset --yes
code=$(asked_code)
printf '%s\ntwo step\n' "$code" >&3
end_switch
[ "$rc" = 0 ] || fail "the reset switch ended with $rc"
[ -s "$QUIVERLY_DATA_DIR/account_switch_pending.json" ] || fail "no journal after the reset switch"
dump "$index" | cmp -s - "$work/before_reset.sql" || fail "the reset touched the index before the restart"
backup=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["backup"])' "$work/out/switch.out")
"$qvctl" --json account recover >"$work/out/recover.out" 2>"$work/out/recover.err" || fail "account recover"
grep -q '"applied":true' "$work/out/recover.out" || fail "recover did not apply the journal"
dump "$backup/reset-archived-db/database.db" | cmp -s - "$work/before_reset.sql" || fail "the archived index is not whole"
[ "$(logins "$index")" = "$new" ] || fail "the new index holds $(logins "$index")"
python3 -c 'import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); assert db.execute("SELECT count(*) FROM folders WHERE name = ?", ("Kept",)).fetchone()[0] == 0' \
    "$index" || fail "the new index is not empty"
"$qvctl" account recover >"$work/out/recover2.out" 2>&1 || fail "a second recover"
grep -q "nessun cambio numero in sospeso" "$work/out/recover2.out" || fail "a second recover found work"

# The new session works at once: a scan fills the new index.
"$qvctl" channel scan --phone "$new" --channel "$channel" >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the scan with the new session"
[ "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM files").fetchone()[0])' "$index")" = 1 ] ||
    fail "the scan did not fill the new index"

# Another reset, applied by the next start of the program (its Drive self-test ends it right after the
# start-up steps).
dump "$index" >"$work/before_start.sql"
sleep 1
start_switch --mode reset --yes
code=$(asked_code)
printf '%s\ntwo step\n' "$code" >&3
end_switch
[ "$rc" = 0 ] || fail "the second reset switch ended with $rc"
backup=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["backup"])' "$work/out/switch.out")
set +e
QUIVERLY_SELFTEST_DRIVE=1 QUIVERLY_ROOT="$QUIVERLY_DATA_DIR" QT_QPA_PLATFORM=offscreen timeout 120 "$quiverly" \
    >"$work/out/start.out" 2>"$work/out/start.err"
set -e
[ ! -e "$QUIVERLY_DATA_DIR/account_switch_pending.json" ] || fail "the start did not apply the journal"
dump "$backup/reset-archived-db/database.db" | cmp -s - "$work/before_start.sql" ||
    fail "the start's archive of the index is not whole"
[ "$(logins "$index")" = "$new" ] || fail "after the start the index holds $(logins "$index")"
[ "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM files").fetchone()[0])' "$index")" = 0 ] ||
    fail "the index the start made is not empty"
echo ok
