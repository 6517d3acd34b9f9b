#!/usr/bin/env bash
# Skip ranges over the harness's media routes: six episode files (two copies of S01E01) posted under
# /Serie/Show A (2020), scanned into a series library with qvctl, give five skip-intro jobs however often
# they are enqueued. With results seeded in the media database, GET /api/media/items/{id} gives players the
# detected and the approved ranges and nothing for a rejected or an estimated episode; the caption queue
# takes the two real measurements only; a reviewed correction reaches the route and the job.
# Usage: skip_intro_shell_test.sh QV_STREAM_HARNESS QVCTL
set -euo pipefail

harness=$1
qvctl=$2
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

data="$work/data"
mkdir -p "$data" "$work/in/copy"
posts=()
for e in 1 2 3 4 5; do
    f="$work/in/Show A (2020) - S01E0$e.mkv"
    head -c $((40000 + e)) /dev/urandom >"$f"
    posts+=(--post "$f=/Serie/Show A (2020)")
done
head -c 20000 /dev/urandom >"$work/in/copy/Show A (2020) - S01E01.mkv"
posts+=(--post "$work/in/copy/Show A (2020) - S01E01.mkv=/Serie/Show A (2020)")

"$harness" --data-root "$data" --port 0 --fixture --bots 1 "${posts[@]}" >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 6
base=$(sed -n 's/^link \(http:\/\/127.0.0.1:[0-9]*\)\/.*/\1/p' "$work/harness.out" | head -n 1)
[ -n "$base" ] || fail "no loopback link"
serie=$(sed -n 's/^folder \([^ ]*\) \/Serie$/\1/p' "$work/harness.out")
[ -n "$serie" ] || fail "no /Serie folder line"

export QUIVERLY_DATA_DIR="$data"
mdb="$data/quiverly_media.db"
ctl() { timeout 120 "$qvctl" "$@"; }
ms() { sqlite3 -cmd '.timeout 5000' "$mdb" "$1"; }
detail() { curl -sf "$base/api/media/items/$1"; }
skip_of() { detail "$1" | python3 -c 'import json, sys; s = json.load(sys.stdin)["skip_intro"]; print("null" if s is None else "%s %s %s" % (s["skip_start_s"], s["skip_end_s"], s["status"]))'; }

library=$(ctl --json media library add --name Serie --type series --folder "$serie" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') || fail "library add"
ctl --json media scan --library "$library" >"$work/scan.out" 2>"$work/scan.err" || fail "scan: $(tail -n 3 "$work/scan.err")"

first=$(ctl media skip-intro enqueue --library "$library") || fail "enqueue"
[ "$first" = "created 5 updated 0 total 5" ] || fail "first enqueue: $first"
second=$(ctl media skip-intro enqueue --library "$library") || fail "enqueue again"
[ "$second" = "created 0 updated 5 total 5" ] || fail "second enqueue: $second"
[ "$(ms 'SELECT COUNT(*) FROM skip_intro_jobs')" = 5 ] || fail "skip_intro_jobs holds $(ms 'SELECT COUNT(*) FROM skip_intro_jobs') rows"

# The fixture of the check: results as the radar and a person would have left them.
ep() { ms "SELECT episode_id FROM skip_intro_jobs WHERE episode_number = $1"; }
seed() { # episode status method start end confidence stamp primary
    ms "INSERT INTO skip_intro_results (library_id, series_key, season_number, episode_id, media_id, logical_episode_key,
        intro_start_s, intro_end_s, skip_start_s, skip_end_s, confidence, method, version, evidence_json, status,
        is_primary, created_at, updated_at)
        SELECT library_id, series_key, season_number, episode_id, media_id, logical_episode_key, $4, $5, $4, $5, $6,
        '$3', 'v1', '{}', '$2', $8, '$7', '$7' FROM skip_intro_jobs WHERE episode_number = $1"
}
seed 1 detected audio 1.5 80 0.85 '2026-01-01 10:00:00' 1
seed 2 approved audio 3 70 0.9 '2026-01-01 10:00:00' 1
seed 2 detected audio 9 99 0.95 '2026-01-02 10:00:00' 0
seed 3 rejected audio 5 60 0.9 '2026-01-01 10:00:00' 1
seed 4 detected mock 0 72 0.72 '2026-01-01 10:00:00' 1

[ "$(skip_of "$(ep 1)")" = "1.5 80.0 detected" ] || fail "episode 1: $(skip_of "$(ep 1)")"
[ "$(skip_of "$(ep 2)")" = "3.0 70.0 approved" ] || fail "episode 2: $(skip_of "$(ep 2)")"
[ "$(skip_of "$(ep 3)")" = "null" ] || fail "the rejected episode 3 reached the player: $(skip_of "$(ep 3)")"
[ "$(skip_of "$(ep 4)")" = "null" ] || fail "the estimated episode 4 reached the player: $(skip_of "$(ep 4)")"
[ "$(ctl media skip-intro item "$(ep 3)")" = "null" ] || fail "qvctl item of episode 3"

ctl --json media caption enqueue --library "$library" --type caption_skip >"$work/caption.json" || fail "caption enqueue"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["candidates"] == 2, d' "$work/caption.json" ||
    fail "caption candidates: $(cat "$work/caption.json")"

rejected=$(ms "SELECT r.id FROM skip_intro_results r JOIN skip_intro_jobs j USING (logical_episode_key) WHERE j.episode_number = 3")
[ "$(ctl media skip-intro review --result "$rejected" --status approved --start 12.5 --end 95)" = "updated true" ] ||
    fail "review of the rejected result"
[ "$(skip_of "$(ep 3)")" = "12.5 95.0 approved" ] || fail "episode 3 after the review: $(skip_of "$(ep 3)")"
[ "$(ms 'SELECT status FROM skip_intro_jobs WHERE episode_number = 3')" = approved ] || fail "job 3 not approved"

before=$(ms "SELECT group_concat(id || status || updated_at) FROM skip_intro_results")
jobs_before=$(ms "SELECT group_concat(id || status || updated_at) FROM skip_intro_jobs")
status=0
out=$(ctl media skip-intro review --result 999999 --status rejected) || status=$?
[ "$status" = 1 ] && [ "$out" = "updated false" ] || fail "review of an unknown id: exit $status, $out"
[ "$(ms "SELECT group_concat(id || status || updated_at) FROM skip_intro_results")" = "$before" ] ||
    fail "review of an unknown id changed a result"
[ "$(ms "SELECT group_concat(id || status || updated_at) FROM skip_intro_jobs")" = "$jobs_before" ] ||
    fail "review of an unknown id changed a job"

stop_harness
echo "PASS: five jobs from six files, players get 2 measured ranges and none rejected or estimated"
