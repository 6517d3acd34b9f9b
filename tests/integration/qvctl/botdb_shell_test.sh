#!/usr/bin/env bash
# The bot's own database from a shell: a fresh data root, the move of an older install's copy (from the
# resource folder), a start without one, a copy killed midway, and an early build's personal library.
# Usage: botdb_shell_test.sh QVCTL DATA_DIR
set -euo pipefail

qvctl=$1
data=$2
source "$(dirname "$0")/shell_work.sh"

export QUIVERLY_RES_DIR="$work/res"
bot="$QUIVERLY_DATA_DIR/plugin/bot"
db="$bot/bot_manager.db"
legacy="$QUIVERLY_RES_DIR/plugin/bot/bot_manager.db"
golden="$data/bot/bot_manager.schema.sql"
orphans="SELECT count(*) FROM bot_favorites f LEFT JOIN bot_content_refs r USING(ref_token) WHERE r.ref_token IS NULL"

fresh() {
    rm -rf "$QUIVERLY_DATA_DIR" "$QUIVERLY_RES_DIR"
    mkdir -p "$QUIVERLY_RES_DIR/plugin/bot"
}

init() { "$qvctl" botdb init >"$work/out/$1.out" 2>"$work/out/$1.err" || fail "botdb init ($1)"; }

# A fresh data root: the file is made private and current.
fresh
init fresh
expected="path $db mode 600 dir 700 journal wal tables 33 migration personal-library-ref-integrity-v2"
[ "$(cat "$work/out/fresh.out")" = "$expected" ] || fail "init line: $(cat "$work/out/fresh.out")"
[ "$(stat -c %a "$db")" = 600 ] || fail "the database is not 0600"
[ "$(stat -c %a "$bot")" = 700 ] || fail "its folder is not 0700"
[ "$(sqlite3 "$db" 'PRAGMA journal_mode')" = wal ] || fail "not in WAL mode"
"$qvctl" botdb schema >"$work/out/schema.out" 2>"$work/out/schema.err" || fail "botdb schema"
diff "$work/out/schema.out" "$golden" >"$work/out/schema.diff" || fail "the schema differs from the golden file"
"$qvctl" --json botdb init >"$work/out/json.out" 2>/dev/null || fail "botdb --json init"
[ "$(sqlite3 :memory: "SELECT json_extract('$(cat "$work/out/json.out")', '\$.tables')")" = 33 ] ||
    fail "--json has no tables"

# An older install's copy with rows: copied once, never changed.
fresh
sqlite3 "$legacy" <"$data/bot/legacy_bot_manager.sql"
sum=$(sha256sum <"$legacy")
init legacy
[ "$(sqlite3 "$db" 'SELECT group_concat(telegram_id) FROM (SELECT telegram_id FROM users ORDER BY telegram_id)')" = "501,502" ] ||
    fail "the runtime copy lacks the legacy rows"
[ "$(sha256sum <"$legacy")" = "$sum" ] || fail "the legacy file changed"
marker="$bot/bot_manager.db.source-migration-v1.json"
keys=$(python3 -c 'import json, sys; print(" ".join(json.load(open(sys.argv[1])).keys()))' "$marker")
[ "$keys" = "migrated_at runtime_backup source target version" ] || fail "marker keys: $keys"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["version"] == 1 and d["runtime_backup"] == ""' \
    "$marker" || fail "marker values"
grep -q "Bot DB migrato nel runtime" "$work/out/legacy.err" || fail "no migration line"
init again
! grep -q "Bot DB migrato nel runtime" "$work/out/again.err" || fail "a second init migrated again"

# A start without a legacy file settles the tree: one dropped in later leaves the live rows.
fresh
init none
[ -f "$marker" ] || fail "no marker after a start without a legacy file"
sqlite3 "$db" "INSERT INTO users (telegram_id, first_name, request_date) VALUES (9, 'Live', 'x')"
sqlite3 "$legacy" <"$data/bot/legacy_bot_manager.sql"
init later
[ "$(sqlite3 "$db" 'SELECT group_concat(telegram_id) FROM users')" = 9 ] || fail "the legacy file replaced live rows"

# A copy killed midway (40 MB): the runtime database is absent or whole; the next init ends the move.
fresh
sqlite3 "$legacy" <"$data/bot/legacy_bot_manager.sql"
sqlite3 "$legacy" "CREATE TABLE ballast (v); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40)
    INSERT INTO ballast SELECT randomblob(1000000) FROM c"
for delay in 0.1 0.3 0.5 0.7 1.0; do
    rm -rf "$QUIVERLY_DATA_DIR"
    "$qvctl" botdb init >/dev/null 2>&1 &
    pid=$!
    pids=("$pid")
    sleep "$delay"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pids=()
    if [ -f "$db" ]; then
        [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "a killed copy left a broken database"
    fi
    init "after-kill-$delay"
    [ "$(sqlite3 "$db" 'SELECT count(*) FROM users')" = 2 ] || fail "after a kill at $delay s: no legacy rows"
    ! ls "$bot" | grep -q '\.tmp-' || fail "after a kill at $delay s: a temporary file is left"
done

# An early build's personal library is repaired in one go.
fresh
sqlite3 "$legacy" <"$data/bot/early_personal_library.sql"
init early
grep -q "migration personal-library-ref-integrity-v2" "$work/out/early.out" || fail "early: no migration record"
[ "$(sqlite3 "$db" "$orphans")" = 0 ] || fail "early: favourites point at missing references"
echo "botdb shell test passed"
