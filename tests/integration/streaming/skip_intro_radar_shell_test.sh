#!/usr/bin/env bash
# The skip-intro radar from a shell over the harness's simulated store and stream server, on episodes ffmpeg
# makes: Season 1 of Show A holds three cold-open episodes (intro of 46 s after 0, 10 and 24 s), Season 2 one
# whose intro starts at 200 s; Show B's episode is read from a local copy through its source_path; Show C is
# random bytes. A first run under a slow upload.getFile is killed with SIGKILL while a job is analysed: its
# decoders die with it and its job stays running. A second run resumes it and measures everything over the
# stream, the copy from its file, and fails the random file without a result.
# Usage: skip_intro_radar_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
tgsim=$(dirname "$harness")/../qv-tgsim/qv-tgsim
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"
radar=
radar_cleanup() {
    [ -n "$radar" ] && kill -9 "$radar" 2>/dev/null || true
    cleanup
}
trap radar_cleanup EXIT

episode() { # file cold_open seconds
    ffmpeg -nostdin -v error -y -f lavfi \
        -i "aevalsrc='if(between(t,$2,$(($2 + 46))),0.5,0.01)*sin(2*PI*250*t)':d=${3:-720}:s=4000" \
        -c:a flac -compression_level 12 -f matroska "file:$1" || fail "ffmpeg could not make $1"
}

data="$work/data"
mkdir -p "$data" "$work/in/a" "$work/in/b" "$work/in/c" "$work/local"
episode "$work/in/a/Show A (2020) - S01E01.mkv" 0
episode "$work/in/a/Show A (2020) - S01E02.mkv" 10
episode "$work/in/a/Show A (2020) - S01E03.mkv" 24
episode "$work/in/a/Show A (2020) - S02E01.mkv" 200
cp "$work/in/a/Show A (2020) - S01E02.mkv" "$work/in/b/Show B (2021) - S01E01.mkv"
cp "$work/in/a/Show A (2020) - S01E02.mkv" "$work/local/show-b-copy.mkv"
head -c 400000 /dev/urandom >"$work/in/c/Show C (2022) - S01E01.mkv"
posts=()
for f in "$work"/in/a/*.mkv; do posts+=(--post "$f=/Serie/Show A (2020)"); done
posts+=(--post "$work/in/b/Show B (2021) - S01E01.mkv=/Serie/Show B (2021)")
posts+=(--post "$work/in/c/Show C (2022) - S01E01.mkv=/Serie/Show C (2022)")

"$harness" --data-root "$data" --port 0 --fixture --bots 1 "${posts[@]}" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 6
base=$(sed -n 's/^link \(http:\/\/127.0.0.1:[0-9]*\)\/.*/\1/p' "$work/harness.out" | head -n 1)
[ -n "$base" ] || fail "no loopback link"
serie=$(sed -n 's/^folder \([^ ]*\) \/Serie$/\1/p' "$work/harness.out")
[ -n "$serie" ] || fail "no /Serie folder line"

export QUIVERLY_DATA_DIR="$data" QUIVERLY_PUBLIC_STREAM_BASE_URL="$base"
mdb="$data/quiverly_media.db"
ctl() { timeout 300 "$qvctl" "$@"; }
ms() { sqlite3 -cmd '.timeout 5000' "$mdb" "$1"; }
sim() { "$tgsim" --store "$data/telegram-sim" "$@"; }

library=$(ctl --json media library add --name Serie --type series --folder "$serie" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') || fail "library add"
ctl --json media scan --library "$library" >"$work/scan.out" 2>"$work/scan.err" || fail "scan: $(tail -n 3 "$work/scan.err")"
ms "UPDATE media_items SET source_path = '$work/local/show-b-copy.mkv' WHERE file_name = 'Show B (2021) - S01E01.mkv'"
[ "$(ms "SELECT COUNT(*) FROM media_items WHERE source_path LIKE '%show-b-copy.mkv'")" = 1 ] || fail "no Show B item"

# The first run, every Telegram read slowed down, is killed while a Season 1 job is analysed.
sim faults add --method upload.getFile --action delay:1500 --times -1 >/dev/null || fail "fault add"
"$qvctl" media skip-intro run --library "$library" >"$work/run1.out" 2>"$work/run1.err" &
radar=$!
s1() { ms "SELECT COUNT(*) FROM skip_intro_jobs WHERE season_number = 1 AND series_key LIKE '%show a%' AND status = '$1'"; }
decoders=
for _ in $(seq 600); do
    if [ "$(s1 detected)" -ge 1 ] && [ "$(s1 running)" -ge 1 ]; then
        decoders=$(pgrep -P "$radar" -x ffmpeg || true)
        [ -n "$decoders" ] && break
    fi
    kill -0 "$radar" 2>/dev/null || fail "the first run ended early: $(tail -n 5 "$work/run1.err")"
    sleep 0.2
done
[ -n "$decoders" ] || fail "no decoder running under the radar: $(tail -n 5 "$work/run1.err")"
done_job=$(ms "SELECT id FROM skip_intro_jobs WHERE status = 'detected' ORDER BY id LIMIT 1")
done_result=$(ms "SELECT id || '|' || updated_at FROM skip_intro_results WHERE is_primary = 1 AND logical_episode_key = (SELECT logical_episode_key FROM skip_intro_jobs WHERE id = $done_job)")
kill -9 "$radar"
wait "$radar" 2>/dev/null || true
radar=
for _ in $(seq 50); do
    alive=0
    for d in $decoders; do kill -0 "$d" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
done
[ "$alive" = 0 ] || fail "decoders $decoders outlived the killed radar"
running=$(ms "SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'running'")
[ "$running" -ge 1 ] || fail "the interrupted job is not running"
ls "$data/tmp/skip_intro_radar" | grep -q '^run-' || fail "the killed run left no folder to clean"

# The second run resumes and measures everything.
sim faults clear >/dev/null
ctl media skip-intro run --library "$library" >"$work/run2.out" 2>"$work/run2.err" ||
    fail "second run: $(tail -n 5 "$work/run2.err")"
grep -q "Radar: Ripresi $running episodi rimasti in sospeso." "$work/run2.err" || fail "no resume line: $(head -n 5 "$work/run2.err")"
grep -q "Skip Intro Radar completato per i job disponibili." "$work/run2.err" || fail "no completion line"
summary=$(cat "$work/run2.out")
[[ "$summary" == "jobs=6 detected=5 low_confidence=0 fallback_required=0 failed=1 pending=0" ]] ||
    fail "second run summary: $summary; $(ms "SELECT episode_title, status, last_error FROM skip_intro_jobs")"
[ -z "$(ls "$data/tmp/skip_intro_radar")" ] || fail "run folders left: $(ls "$data/tmp/skip_intro_radar")"

near() { python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); sys.exit(0 if abs(a - b) <= 2 else 1)' "$1" "$2"; }
row() { # series season episode -> start end method source
    ms "SELECT r.intro_start_s, r.intro_end_s, r.method, json_extract(r.evidence_json, '$.source') FROM skip_intro_results r
        JOIN skip_intro_jobs j ON j.logical_episode_key = r.logical_episode_key WHERE r.is_primary = 1 AND j.series_key LIKE '%$1%'
        AND j.season_number = $2 AND j.episode_number = $3"
}
check() { # series season episode start end method source
    local got
    got=$(row "$1" "$2" "$3")
    IFS='|' read -r start end method source <<<"$got"
    near "$start" "$4" && near "$end" "$5" && [ "$method" = "$6" ] && [ "$source" = "$7" ] ||
        fail "$1 S$2E$3: $got (expected $4 $5 $6 $7)"
}
check "show a" 1 1 0 46 ffmpeg-http quiverly-stream
check "show a" 1 2 0 56 ffmpeg-http quiverly-stream
check "show a" 1 3 0 70 ffmpeg-http quiverly-stream
check "show a" 2 1 200 246 ffmpeg-http quiverly-stream
check "show b" 1 1 0 56 ffmpeg-lite local-file
[ "$(ms "SELECT status || '|' || last_error FROM skip_intro_jobs WHERE series_key LIKE '%show c%'")" = \
    "failed|Analisi audio non eseguita: nessun audio decodificato." ] || fail "the random file: $(ms "SELECT status, last_error FROM skip_intro_jobs WHERE series_key LIKE '%show c%'")"
[ "$(ms "SELECT COUNT(*) FROM skip_intro_results r JOIN skip_intro_jobs j ON j.logical_episode_key = r.logical_episode_key WHERE j.series_key LIKE '%show c%'")" = 0 ] ||
    fail "the random file got a result"
[ "$(ms "SELECT COUNT(*) FROM (SELECT logical_episode_key FROM skip_intro_results WHERE is_primary = 1 GROUP BY logical_episode_key HAVING COUNT(*) > 1)")" = 0 ] ||
    fail "an episode has two primary results"
[ "$(ms "SELECT COUNT(*) FROM skip_intro_runs WHERE job_id = $done_job")" = 1 ] || fail "the job done before the kill ran again"
[ "$(ms "SELECT id || '|' || updated_at FROM skip_intro_results WHERE is_primary = 1 AND logical_episode_key = (SELECT logical_episode_key FROM skip_intro_jobs WHERE id = $done_job)")" = "$done_result" ] ||
    fail "the job done before the kill lost its first result"

stop_harness
echo "PASS: a killed radar left no decoder, the next run resumed and measured every episode"
