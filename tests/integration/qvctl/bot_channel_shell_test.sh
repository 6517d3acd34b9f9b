#!/usr/bin/env bash
# The user account logs in from a shell, then the configured bots are detected in three channels and
# promoted in one, through a simulated Telegram that a second tool (qv-tgsim) changes meanwhile.
# Usage: bot_channel_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail

qvctl=$1
tgsim=$2
source "$(dirname "$0")/shell_work.sh"
phone=+390000000001
api=(--api-id 12345 --api-hash 0123456789abcdef0123456789abcdef)

"$tgsim" init "${api[@]}" >/dev/null
"$tgsim" user add --phone "$phone" --first Demo --password "two step" >/dev/null
tokens=()
for name in one_bot two_bot three_bot; do
    tokens+=("$("$tgsim" bot add --owner "$phone" --username "$name")")
done
stray=$("$tgsim" bot add --owner "$phone" --username stray_bot)
channels=()
for title in Film Serie Musica; do
    channels+=("$("$tgsim" channel add --owner "$phone" --title "$title")")
done
"$tgsim" admin set "${channels[0]}" @one_bot --rights post,edit,delete >/dev/null
for token in "${tokens[@]}"; do
    printf %s "$token" | "$qvctl" bot add >/dev/null 2>>"$work/out/bot_add.err" || fail "bot add"
done
# The third bot's token is revoked after it was configured: its start fails.
"$tgsim" bot token @three_bot --revoke >/dev/null

# The login asks for the code, then the two-step password, on standard input.
mkfifo "$work/answers"
"$qvctl" account login --phone "$phone" "${api[@]}" <"$work/answers" >"$work/out/login.out" 2>"$work/out/login.err" &
pids=("$!")
exec 3>"$work/answers"
code=$(login_code "$phone")
[ -n "$code" ] || fail "no login code was requested"
printf '%s\ntwo step\n' "$code" >&3
exec 3>&-
wait "${pids[0]}" || { pids=(); fail "account login"; }
pids=()
grep -q "Password di verifica in due passaggi richiesta" "$work/out/login.err" || fail "the password was not asked"

# Detection: 3 bots x 3 channels, stored in bot_access.db.
detect=(bot detect --phone "$phone" --delay-ms 50)
for channel in "${channels[@]}"; do detect+=(--channel "$channel"); done
"$qvctl" --json "${detect[@]}" >"$work/out/detect.out" 2>"$work/out/detect.err" || fail "bot detect"
grep -q "Rilevazione bot/canali completata." "$work/out/detect.err" || fail "bot detect reports its end on stderr"
python3 - "$work/out/detect.out" "$QUIVERLY_DATA_DIR/bot_access.db" <<'EOF' || fail "detection rows"
import collections, json, sqlite3, sys
printed = json.load(open(sys.argv[1]))["rows"]
expected = {"messaggi ok": 1, "assente": 5, "errore bot": 3}
assert collections.Counter(r["status"] for r in printed) == expected, printed
db = sqlite3.connect(sys.argv[2])
stored = db.execute("SELECT status, source FROM bot_channel_access").fetchall()
assert collections.Counter(s for s, _ in stored) == expected, stored
assert {source for _, source in stored} == {"settings_detect"}, stored
EOF

# An end-user path asks for a bot Quiverly does not know: refused, nothing changes in Telegram.
set +e
"$qvctl" bot ensure-admin --phone "$phone" --channel "${channels[1]}" --bot @stray_bot \
    >"$work/out/ensure.out" 2>"$work/out/ensure.err"
rc_ensure=$?
"$tgsim" post text "${channels[1]}" "hello" --as @stray_bot >"$work/out/stray_post.out" 2>"$work/out/stray_post.err"
rc_stray=$?
set -e
[ "$rc_ensure" -eq 1 ] || fail "ensure-admin must refuse an unconfigured bot"
grep -q "bot non configurato" "$work/out/ensure.out" || fail "ensure-admin names the refusal"
[ "$rc_stray" -eq 1 ] || fail "the unconfigured bot must still be unable to post"

# A flood wait on the first promotion is reported and waited out, then the bot is made admin.
"$tgsim" faults add --account "$phone" --method channels.editAdmin --action flood:2 >/dev/null
"$qvctl" bot promote --phone "$phone" --channel "${channels[1]}" --delay-ms 0 \
    >"$work/out/promote.out" 2>"$work/out/promote.err" || fail "bot promote"
grep -q -F "FloodWait 2s su @one_bot -> ${channels[1]}: attendo e riprovo." "$work/out/promote.err" ||
    fail "the flood wait is reported"
grep -q "Nomina bot amministratori completata." "$work/out/promote.err" || fail "bot promote reports its end"
[ "$("$tgsim" --json faults list | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["hits"])')" = 1 ] ||
    fail "the stored fault hit once"
"$tgsim" post text "${channels[1]}" "hello" --as @one_bot >"$work/out/post.out" 2>"$work/out/post.err" ||
    fail "the promoted bot posts"
"$tgsim" --json admin list "${channels[1]}" >"$work/out/admins.out" || fail "admin list"
python3 - "$work/out/admins.out" <<'EOF' || fail "the promoted bot's rights"
import json, sys
admins = {a["user"]: a for a in json.load(open(sys.argv[1]))}
assert admins["@one_bot"]["role"] == "admin", admins
assert admins["@one_bot"]["rights"] == "post,edit,delete", admins
assert admins["@one_bot"]["rank"] == "Quiverly", admins
assert "@stray_bot" not in admins, admins
EOF

# No token in any output, log or stored file of ours (the settings hold them by design).
for token in "${tokens[@]}" "$stray"; do
    secret=${token#*:}
    for f in "$work"/out/*; do
        grep -q -a -F -e "$secret" "$f" && fail "a token appears in $(basename "$f")"
    done
    if grep -r -l -a -F -e "$secret" "$QUIVERLY_DATA_DIR" | grep -v -x -F "$QUIVERLY_DATA_DIR/config.json" |
        grep -q .; then
        fail "a token appears in a file of the data folder"
    fi
done
# The channel check of the Bot page's save: the account makes the bot of the plug-in's config.json an admin
# of each listed channel; a channel it cannot reach is reported, the others still done.
export QUIVERLY_ROOT="$QUIVERLY_DATA_DIR"
mkdir -p "$QUIVERLY_ROOT/plugin/bot"
printf '{"bot_token": "%s"}' "${tokens[1]}" >"$QUIVERLY_ROOT/plugin/bot/config.json"
check() { "$qvctl" botadmin membership-check --phone "$phone" --channels "$1"; }
check " , " >"$work/out/mc0.out" 2>"$work/out/mc0.err" || fail "an empty channel list passes"
grep -q -x "Nessun canale obbligatorio da verificare." "$work/out/mc0.out" || fail "the empty list's text"
if check "${channels[2]},@nessun_canale_qui" >"$work/out/mc1.out" 2>"$work/out/mc1.err"; then
    fail "a channel out of reach must fail the check"
fi
grep -q "Verifica completata con errori: 1/2 canali OK." "$work/out/mc1.err" || fail "the failed check's summary"
grep -q "^@nessun_canale_qui: " "$work/out/mc1.err" || fail "the failed channel is named"
grep -q "/2 " "$work/out/mc1.err" || fail "progress lines on stderr"
"$tgsim" post text "${channels[2]}" "ciao" --as @two_bot >/dev/null 2>&1 || fail "the checked bot posts"
check "${channels[2]}" >"$work/out/mc2.out" 2>"$work/out/mc2.err" || fail "a reachable channel passes"
grep -q -x "Verifica completata: bot amministratore valido su 1/1 canali." "$work/out/mc2.out" ||
    fail "the passed check's summary"
for f in "$work"/out/mc*; do
    grep -q -a -F -e "${tokens[1]#*:}" "$f" && fail "the token appears in $(basename "$f")"
done
echo "bot channel shell checks passed"
