#!/usr/bin/env bash
# The media rename through `qvctl fm media-rename`, checked with sqlite3 as a person would; ffprobe is a
# script that logs its arguments and prints a fixture.
# Usage: fm_media_rename_shell_test.sh QVCTL
set -euo pipefail

qvctl=$1
# shellcheck source=fm_shell_lib.sh
source "$(dirname "$0")/fm_shell_lib.sh"

q() { sqlite3 "$db" "$1"; }
file_row() { # message parent name [caption]
    q "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, ext, status)
       VALUES ('$1', '-1001', 1000, '$3', '2024', '${4:-}', '$2', 'file', '.mkv', 'active')"
}
name_of() { q "SELECT file_name FROM files WHERE message_id = '$1'"; }

mkdir -p "$work/real"
printf 'not a film' >"$work/real/Film.2010.mkv"
cat >"$work/ffprobe" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >"$work/ffprobe.args"
cat <<'JSON'
{"streams": [{"index": 0, "codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 1600},
             {"index": 1, "codec_type": "audio", "codec_name": "aac", "channels": 2}]}
JSON
SCRIPT
chmod 700 "$work/ffprobe"
export QUIVERLY_FFPROBE_BIN="$work/ffprobe"

fm init init || fail "fm init"
fm mkA mkdir A && fm mkB mkdir B || fail "mkdir A B"
a=$(cat "$work/out/mkA.out")
b=$(cat "$work/out/mkB.out")

# A local copy named by the caption is probed: its resolution and codec reach the name.
file_row 1 "$a" Film.2010.mkv "FileName: Film.2010.mkv
Percorso reale: $work/real/Film.2010.mkv"
tagged='{"create_folders": false, "movie_file_template": "{movie_title}{year_suffix} {videoFormat} {videoCodec}{ext}"}'
fm probe_plan media-rename preview --folder "$a" --settings "$tagged" || fail "preview with probe tags"
grep -q "Film (2010) 2160p h265.mkv" "$work/out/probe_plan.out" || fail "the probe's tags are planned"
grep -qx -- "-protocol_whitelist" "$work/ffprobe.args" || fail "ffprobe gets a protocol whitelist"
grep -qx "file" "$work/ffprobe.args" || fail "a local probe allows only files"
grep -qx "file:$work/real/Film.2010.mkv" "$work/ffprobe.args" || fail "the local source is passed as file:<path>"
fm probe_apply media-rename apply --folder "$a" --settings "$tagged" || fail "apply with probe tags"
[ "$(name_of 1)" = "Film (2010) 2160p h265.mkv" ] || fail "renamed after the probe (got $(name_of 1))"
grep -q "FileName: Film (2010) 2160p h265.mkv" <<<"$(q "SELECT caption FROM files WHERE message_id = '1'")" ||
    fail "the caption names the new file"

# Two files wanting one name: one is ready, the other is numbered in the plan, and both are written.
file_row 2 "$b" Film.2010.mkv
file_row 3 "$b" Film_2010.mkv
plain='{"create_folders": false}'
fm pair_plan media-rename --json preview --folder "$b" --settings "$plain" || fail "preview of the pair"
statuses=$(python3 -c "import json,sys; print(','.join(sorted(a['status'] for a in json.load(open(sys.argv[1]))['actions'])))" "$work/out/pair_plan.out")
[ "$statuses" = "Conflitto: rinomina automatica,Pronto" ] || fail "one ready, one numbered (got $statuses)"
grep -q '"final_name":"Film (2010) (2).mkv"' "$work/out/pair_plan.out" || fail "the second gets (2)"
fm pair_apply media-rename --json apply --folder "$b" --settings "$plain" || fail "apply of the pair"
grep -q '"renamed":2' "$work/out/pair_apply.out" || fail "both rows renamed"
[ "$(q "SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM files WHERE parent_id = '$b' ORDER BY 1)")" = \
    "Film (2010) (2).mkv,Film (2010).mkv" ] || fail "both names written"
fm check counters check || fail "counters check after the applies"

# Under "error" a planned conflict fails the apply before anything is written.
file_row 4 "$b" Film.2010.mkv
set +e
fm err media-rename apply --folder "$b" --settings '{"create_folders": false, "conflict_strategy": "errore"}'
status=$?
set -e
[ "$status" = 1 ] || fail "a conflict under error exits 1 (got $status)"
grep -q "Conflitto nome per Film (2010).mkv" "$work/out/err.err" || fail "the conflict is named"
[ "$(name_of 4)" = Film.2010.mkv ] || fail "nothing written"

# Presets: overrides are never stored with a preset.
fm save media-rename presets save "Mio preset" \
    --settings '{"mode": "film", "metadata_overrides": {"movie|film": {"year": "2010"}}}' || fail "preset save"
grep -qx "\* Mio preset" "$work/out/save.out" || fail "the saved preset is current"
stored=$(sqlite3 "$QUIVERLY_DATA_DIR/quiverly_media.db" \
    "SELECT value FROM media_settings WHERE key = 'filemanager_media_rename_presets'")
python3 -c "
import json, sys
doc = json.loads(sys.argv[1])
p = doc['presets']['Mio preset']
assert doc['current'] == 'Mio preset' and p['mode'] == 'movie' and 'metadata_overrides' not in p, doc
" "$stored" || fail "the preset is stored without its overrides"
fm list media-rename presets || fail "presets"
[ "$(head -1 "$work/out/list.out")" = "  Auto - regole guidate" ] || fail "built-in presets come first"
echo "fm media-rename: all checks passed"
