#!/usr/bin/env bash
# Server-side copies from a shell: a whole channel backed up into another under an index folder, resumed
# from its cursor, with bad input refused; then picked files sent to a channel from collected jobs; then a
# backup killed between a landed send and its cursor, resumed without a second copy.
# Usage: channel_copy_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
other=+390000000002
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
"$tgsim" user add --phone "$other" --first Other >/dev/null
src=$("$tgsim" channel add --owner "$phone" --title Src)
dst=$("$tgsim" channel add --owner "$phone" --title Dst)
foreign=$("$tgsim" channel add --owner "$other" --title Foreign)
"$tgsim" member add "$foreign" "$phone" >/dev/null
mkdir -p "$work/files"
"$tgsim" post text "$src" "just words" --as "$phone" >/dev/null
for name in a.mkv b.mkv c.mkv; do
    printf 'bytes of %s' "$name" >"$work/files/$name"
    last=$("$tgsim" --json post file "$src" "$work/files/$name" --as "$phone" --document \
        --caption $'FileName: '"$name"$'\nPath: Films' | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
done

login_account "$phone"
folder=$("$qvctl" fm mkdir F)
backup=(channel backup --phone "$phone" --src Src --dst Dst)
"$qvctl" "${backup[@]}" --folder "$folder" >"$work/out/backup.out" 2>"$work/out/backup.err" || fail "the backup"
[ "$(cat "$work/out/backup.out")" = "copied 3 registered 3 errors 0" ] || fail "the backup's last line"

# Dst holds the same names, sizes and first caption lines; the index three rows of Dst's bare id in F/Films.
python3 - "$QUIVERLY_TELEGRAM_SIM_DIR" "$QUIVERLY_DATA_DIR/database.db" "$folder" "${dst#-100}" "${src#-100}" \
    "$QUIVERLY_DATA_DIR/backend/channel_monitor.db" "$last" <<'EOF' || fail "what the backup left"
import json, sqlite3, subprocess, sys
sim, index, folder, dst, src, cursors, last = sys.argv[1:]
db = sqlite3.connect(index)
films = db.execute("SELECT id FROM folders WHERE parent_folders = ? AND name = 'Films' AND status = 'active'",
                   (folder,)).fetchone()
assert films, "no Films folder"
rows = sorted(db.execute("SELECT file_name, channel_id, parent_id, peso FROM files").fetchall())
assert rows == [(n, dst, films[0], float(len("bytes of " + n))) for n in ("a.mkv", "b.mkv", "c.mkv")], rows
cur = sqlite3.connect(cursors).execute("SELECT src_channel, dst_channel, last_msg_id FROM backup_cursors").fetchall()
assert cur == [(src, dst, int(last))], cur
EOF
"$tgsim" --json messages "$dst" --as "$phone" >"$work/out/dst.json" || fail "listing Dst"
python3 - "$work/out/dst.json" <<'EOF' || fail "the copies in Dst"
import json, sys
data = json.load(open(sys.argv[1]))
messages = data if isinstance(data, list) else data.get("messages", [])
docs = sorted((m["media"]["name"], m["media"]["size"], m["text"].split("\n")[0])
              for m in messages if m.get("media"))
assert docs == [(n, len("bytes of " + n), "FileName: " + n) for n in ("a.mkv", "b.mkv", "c.mkv")], docs
EOF

"$qvctl" "${backup[@]}" --folder "$folder" >"$work/out/again.out" 2>"$work/out/again.err" || fail "the second run"
grep -q -x -F "[Backup Streaming] Nessun messaggio da copiare." "$work/out/again.err" || fail "the second run copied"
[ "$(cat "$work/out/again.out")" = "copied 0 registered 0 errors 0" ] || fail "the second run's last line"

# Bad input: a bad rate is a usage error; --rate 0 runs at 60; a channel the account cannot post to is
# Telegram's refusal, with no cursor row.
set +e
"$qvctl" "${backup[@]}" --rate fast >"$work/out/badrate.out" 2>"$work/out/badrate.err"
rc_rate=$?
"$qvctl" channel backup --phone "$phone" --src Src --dst Foreign >"$work/out/foreign.out" 2>"$work/out/foreign.err"
rc_foreign=$?
set -e
[ "$rc_rate" = 2 ] || fail "a bad rate exits $rc_rate"
[ "$rc_foreign" = 1 ] || fail "a refused destination exits $rc_foreign"
grep -q "CHAT_WRITE_FORBIDDEN\|CHAT_ADMIN_REQUIRED" "$work/out/foreign.err" || fail "the refusal is not shown"
rows=$(sqlite3 "$QUIVERLY_DATA_DIR/backend/channel_monitor.db" \
    "SELECT count(*) FROM backup_cursors WHERE dst_channel = '${foreign#-100}'")
[ "$rows" = 0 ] || fail "a refused backup wrote a cursor"
"$qvctl" "${backup[@]}" --rate 0 --start-from 1 >"$work/out/rate0.out" 2>"$work/out/rate0.err" || fail "--rate 0"
grep -q "limite 60 msg/min\|parto da msg_id" "$work/out/rate0.err" || fail "--rate 0 did not run"

# Three more media; the next run's send of the first lands and its answer stalls: killed while the copy is
# in Dst and before the cursor moved. The run after it sends that media no second time (registered in G).
later=$("$qvctl" fm mkdir G)
for name in d.mkv e.mkv f.mkv; do
    printf 'bytes of %s' "$name" >"$work/files/$name"
    "$tgsim" post file "$src" "$work/files/$name" --as "$phone" --document --caption "FileName: $name" >/dev/null
done
"$tgsim" faults add --account "$phone" --method messages.sendMedia --action landed_then:stall --times 1 >/dev/null
"$qvctl" "${backup[@]}" --folder "$later" >"$work/out/stalled.out" 2>"$work/out/stalled.err" &
pid=$!
pids+=("$pid")
dst_names() {
    "$tgsim" --json messages "$dst" --as "$phone" --limit 100 |
        python3 -c 'import json, sys; [print(m["media"]["name"]) for m in json.load(sys.stdin)["messages"] if m.get("media")]'
}
for _ in $(seq 1 600); do
    dst_names | grep -x d.mkv >/dev/null && break
    sleep 0.1
done
dst_names | grep -x d.mkv >/dev/null || fail "d.mkv never landed"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
"$tgsim" faults clear >/dev/null
"$qvctl" "${backup[@]}" --folder "$later" >"$work/out/after.out" 2>"$work/out/after.err" || fail "the run after the kill"
grep -q -F "già presente nella destinazione" "$work/out/after.err" || fail "the landed copy was not recognised"
[ "$(dst_names | sort | tr '\n' ' ')" = "a.mkv b.mkv c.mkv d.mkv e.mkv f.mkv " ] ||
    fail "Dst does not hold each source media once: $(dst_names | sort | tr '\n' ' ')"

# Picked files: the collected jobs of F/Films sent to Dst and registered under Sent.
"$qvctl" --json fm collect-send --folder "$folder" >"$work/out/jobs.jsonl" 2>"$work/out/collect.err" ||
    fail "collect-send"
[ "$(wc -l <"$work/out/jobs.jsonl")" = 3 ] || fail "collect-send gave $(wc -l <"$work/out/jobs.jsonl") jobs"
"$qvctl" channel copy --phone "$phone" --jobs "$work/out/jobs.jsonl" --to-channel Src --register Sent \
    >"$work/out/copy.out" 2>"$work/out/copy.err" || fail "channel copy"
python3 - "$work/out/copy.out" "$QUIVERLY_DATA_DIR/database.db" "${src#-100}" <<'EOF' || fail "the selected copy"
import json, sqlite3, sys
result = json.load(open(sys.argv[1]))
assert result["success"] and result["copied"] == 3 and result["registered"] == 3, result
db = sqlite3.connect(sys.argv[2])
rows = db.execute("SELECT f.file_name FROM files f JOIN folders d ON d.id = f.parent_id "
                  "WHERE f.channel_id = ? AND d.name = 'Films'", (sys.argv[3],)).fetchall()
assert sorted(r[0] for r in rows) == ["a.mkv", "b.mkv", "c.mkv"], rows
EOF
echo ok
