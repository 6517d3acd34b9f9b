#!/usr/bin/env bash
# Sending picked files from a shell, over a simulated channel scanned into the index: a folder and one of its
# files collected into review items, those items copied to another channel and registered below a base
# folder, and a selection of trashed files refused.
# Usage: send_collect_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo >/dev/null
src=$("$tgsim" channel add --owner "$phone" --title Src)
dst=$("$tgsim" channel add --owner "$phone" --title Dst)
mkdir -p "$work/files"
post() { # name, Path
    printf 'bytes of %s' "$1" >"$work/files/$1"
    "$tgsim" post file "$src" "$work/files/$1" --as "$phone" --document --caption "Path: $2" >/dev/null
}
post f1.mkv Media/Film/2020
post f2.mkv Media/Film
for part in 001 002 003; do post "Big.mkv.$part" Media/Film; done
post gone.mkv Old

login_account "$phone"
"$qvctl" channel scan --phone "$phone" --channel "$src" --accurate >"$work/out/scan.out" 2>"$work/out/scan.err" ||
    fail "the scan"
index="$QUIVERLY_DATA_DIR/database.db"
film=$(sqlite3 "$index" "SELECT id FROM folders WHERE name = 'Film' AND status = 'active'")
[ -n "$film" ] || fail "the scan made no Film folder"
f1=$(sqlite3 "$index" "SELECT channel_id || ':' || message_id FROM files WHERE file_name = 'f1.mkv'")

"$qvctl" --json fm collect-send --folder "$film" --item "$f1" --base Backup --path-lines >"$work/out/jobs.jsonl" \
    2>"$work/out/collect.err" || fail "collect-send"
python3 - "$work/out/jobs.jsonl" <<'PY' || fail "the collected items"
import json, sys
jobs = [json.loads(line) for line in open(sys.argv[1])]
got = sorted((j["file_name"], j["relative_folder_path"]) for j in jobs)
assert got == [("Big.mkv.001", "Film"), ("Big.mkv.002", "Film"), ("Big.mkv.003", "Film"), ("f1.mkv", "Film/2020"),
               ("f2.mkv", "Film")], got
for j in jobs:
    # The Path line names the folder the copy is registered in, below the base.
    folder = "Backup/Film/2020" if j["file_name"] == "f1.mkv" else "Backup/Film"
    assert (j["final_caption"], j["caption_path"]) == ("Path: " + folder, folder), j
    assert j["destination_display_path"] == "Cartella Radice / " + folder.replace("/", " / ") + " / " + j["file_name"], j
    assert j["copy_from"].startswith("-100"), j
PY
head -n 1 "$work/out/jobs.jsonl"

"$qvctl" channel copy --phone "$phone" --jobs "$work/out/jobs.jsonl" --to-channel Dst --register Backup \
    >"$work/out/copy.out" 2>"$work/out/copy.err" || fail "channel copy"
cat "$work/out/copy.out"
python3 - "$work/out/copy.out" "$index" "${dst#-100}" <<'PY' || fail "the copies and their rows"
import json, sqlite3, sys
result = json.load(open(sys.argv[1]))
assert result["success"] and result["copied"] == 5 and result["registered"] == 5, result
db = sqlite3.connect(sys.argv[2])
def path_of(folder):
    names = []
    while folder and folder != "0000000000":
        name, folder = db.execute("SELECT name, parent_folders FROM folders WHERE id = ?", (folder,)).fetchone()
        names.insert(0, name)
    return "/".join(names)
rows = sorted((name, path_of(parent)) for name, parent in
              db.execute("SELECT file_name, parent_id FROM files WHERE channel_id = ?", (sys.argv[3],)))
assert rows == [("Big.mkv.001", "Backup/Film"), ("Big.mkv.002", "Backup/Film"), ("Big.mkv.003", "Backup/Film"),
                ("f1.mkv", "Backup/Film/2020"), ("f2.mkv", "Backup/Film")], rows
PY
"$tgsim" --json messages "$dst" --as "$phone" >"$work/out/dst.json" || fail "listing Dst"
python3 - "$work/out/dst.json" <<'PY' || fail "the messages in Dst"
import json, sys
data = json.load(open(sys.argv[1]))
messages = data if isinstance(data, list) else data.get("messages", [])
assert len([m for m in messages if m.get("media")]) == 5, messages
assert all(m["text"].startswith("Path: Backup/Film") for m in messages if m.get("media")), messages
PY
backup_film=$(sqlite3 "$index" "SELECT f.id FROM folders f JOIN folders b ON b.id = f.parent_folders
    WHERE b.name = 'Backup' AND f.name = 'Film'")
"$qvctl" --json fm ls --folder "$backup_film" >"$work/out/ls.json" || fail "fm ls of Backup/Film"
python3 - "$work/out/ls.json" <<'PY' || fail "the group in Backup/Film"
import json, sys
text = open(sys.argv[1]).read()
names = [json.loads(line).get("file_name") or json.loads(line).get("name") for line in text.splitlines() if line.strip()]
assert "Big.mkv" in names and "Big.mkv.001" not in names, names
PY

# Bad input: a folder holding only trashed files gives no jobs and sends nothing.
old=$(sqlite3 "$index" "SELECT id FROM folders WHERE name = 'Old'")
gone=$(sqlite3 "$index" "SELECT channel_id || ':' || message_id FROM files WHERE file_name = 'gone.mkv'")
"$qvctl" fm trash mark "$gone" >/dev/null || fail "trashing gone.mkv"
set +e
"$qvctl" --json fm collect-send --folder "$old" >"$work/out/empty.jsonl" 2>"$work/out/empty.err"
code=$?
set -e
[ "$code" = 1 ] || fail "a trashed selection exits $code"
[ ! -s "$work/out/empty.jsonl" ] || fail "a trashed selection gave jobs"
grep -q -x -F "Nessun file attivo trovato nella selezione." "$work/out/empty.err" || fail "the empty selection's text"
echo "send collect shell checks passed"
