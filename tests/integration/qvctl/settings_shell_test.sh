#!/usr/bin/env bash
# qvctl settings: start at login with a hostile install path, and the identifier encryption's save rule
# over an index that already holds encrypted identifiers; qv-tgsim's basic groups, which the Settings
# page's card counts. Usage: settings_shell_test.sh QVCTL QV_TGSIM
set -euo pipefail
qvctl=$1
tgsim=$2
# shellcheck source=shell_work.sh
source "$(dirname "$0")/shell_work.sh"
mkdir -p "$QUIVERLY_DATA_DIR"
export HOME="$work/home"
mkdir -p "$HOME"

run() { # name args... (stdin passes through)
    local name=$1
    shift
    timeout 60 "$qvctl" "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
}

# --- autostart: the Exec line names the program, whatever the path holds, and nothing runs it.
hostile="$work/opt/a b\"\$(touch $work/pwned)\`id\`\\x%f/quiverly"
mkdir -p "$(dirname "$hostile")"
run auto_on settings autostart on --exe "$hostile" || fail "autostart on failed"
grep -qx "Avvio automatico abilitato (Linux)." "$work/out/auto_on.out" || fail "autostart on message"
desktop="$HOME/.config/autostart/Quiverly.desktop"
[ -f "$desktop" ] || fail "no desktop file"
grep -q '^Exec=sh' "$desktop" && fail "Exec goes through a shell"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
# Parsed back by the desktop entry rules (string escapes, then one quoted argument).
parsed=$(EXEC="$exec_line" python3 - <<'PY'
import os
v = os.environ["EXEC"]
s, i = "", 0
while i < len(v):
    if v[i] == "\\" and i + 1 < len(v) and v[i + 1] in "\\snrt":
        s += {"\\": "\\", "s": " ", "n": "\n", "r": "\r", "t": "\t"}[v[i + 1]]
        i += 2
    else:
        s += v[i]
        i += 1
assert s[0] == '"' and s[-1] == '"', s
arg, i = "", 1
while i < len(s) - 1:
    if s[i] == "\\":
        assert s[i + 1] in '"`$\\', s
        arg += s[i + 1]
        i += 2
    else:
        assert s[i] not in '"`$', s
        arg += s[i]
        i += 1
print(arg.replace("%%", "%"), end="")
PY
)
[ "$parsed" = "$hostile" ] || fail "Exec names '$parsed', not the install path"
[ ! -e "$work/pwned" ] || fail "a part of the path was run"
run auto_off settings autostart off || fail "autostart off failed"
grep -qx "Avvio automatico disabilitato (Linux)." "$work/out/auto_off.out" || fail "autostart off message"
[ ! -e "$desktop" ] || fail "the desktop file is still there"
run auto_off_again settings autostart off || fail "a second off failed"

# --- security: a first key is taken, then refused changes leave config.json as it is, byte for byte.
key=$(python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(32)).decode())')
other=$(python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(32)).decode())')
echo "$key" | run sec_first settings security --encryption on --key - || fail "the first key was refused"
grep -qx "Sicurezza salvata." "$work/out/sec_first.out" || fail "security save message"
config="$QUIVERLY_DATA_DIR/config.json"
sqlite3 "$QUIVERLY_DATA_DIR/database.db" \
    "CREATE TABLE IF NOT EXISTS files (message_id TEXT, channel_id TEXT, file_id TEXT, file_name TEXT);
     INSERT INTO files VALUES ('gAAAAABencrypted', 'gAAAAABchannel', '', 'a.bin');"
cp "$config" "$work/config.before"
refused() { # name args... : exit 1, a reason, config.json unchanged
    local name=$1
    shift
    if run "$name" "$@"; then fail "$name was accepted"; fi
    cmp -s "$config" "$work/config.before" || fail "$name changed config.json"
}
echo "$other" | refused sec_new_key settings security --key -
grep -q "identificativi cifrati" "$work/out/sec_new_key.out" || fail "no reason for the new key"
refused sec_off settings security --encryption off
grep -q "identificativi cifrati" "$work/out/sec_off.out" || fail "no reason for the switch off"
echo "not-a-fernet-key" | refused sec_bad settings security --key -
grep -q "Chiave non valida" "$work/out/sec_bad.out" || fail "no reason for the malformed key"
# The same key again is no change.
echo "$key" | run sec_same settings security --encryption on --key - || fail "the unchanged key was refused"

# A damaged config.json over the encrypted index: every command refuses and names the copy set aside, no
# new key is made, and the key put back ends the refusal.
printf '{"ENCRYPTION_KEY_ENC": "%s", "DB_NAME": ' "$key" >"$config"
for attempt in keyless keyless_again; do
    if run "$attempt" fm ls; then fail "$attempt: fm ls ran over the encrypted index without a key"; fi
    grep -q "Indice cifrato senza chiave" "$work/out/$attempt.err" ||
        fail "$attempt: no reason given: $(cat "$work/out/$attempt.err")"
    grep -q "config.json.broken-" "$work/out/$attempt.err" || fail "$attempt: the set-aside copy is not named"
    python3 - "$config" "$key" <<'EOF' || fail "$attempt: a key other than the index's was made"
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except ValueError:
    sys.exit(0)  # still the damaged file: nothing was written over it
made = doc.get("ENCRYPTION_KEY_ENC", "") if isinstance(doc, dict) else ""
sys.exit(0 if made in ("", sys.argv[2]) else 1)
EOF
done
ls "$QUIVERLY_DATA_DIR"/config.json.broken-* >/dev/null 2>&1 || fail "the damaged config.json was not kept"
python3 - "$config" "$key" <<'EOF'
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except ValueError:
    doc = {}
doc["ENCRYPTION_KEY_ENC"] = sys.argv[2]
json.dump(doc, open(sys.argv[1], "w"))
EOF
echo "$key" | run key_back settings security --encryption on --key - ||
    fail "still refused with the key back: $(cat "$work/out/key_back.err")"

# --- qv-tgsim plays a basic group where the account is an admin.
"$tgsim" init >"$work/out/tg_init.out" || fail "init"
"$tgsim" user add --phone +390000000001 --first Me >"$work/out/tg_me.out" || fail "user add"
"$tgsim" user add --phone +390000000002 --first Other >"$work/out/tg_other.out" || fail "user add"
gid=$("$tgsim" group add --owner +390000000002 --title Famiglia) || fail "group add"
case "$gid" in -[1-9]*) ;; *) fail "group add gave '$gid', not a basic group's id" ;; esac
case "$gid" in -100*) fail "group add made a channel id" ;; esac
if "$tgsim" group admin "$gid" +390000000001 2>"$work/out/tg_early.err"; then fail "a non-member became admin"; fi
"$tgsim" member add "$gid" +390000000001 || fail "member add"
"$tgsim" group admin "$gid" +390000000001 || fail "group admin"
if "$tgsim" group admin "$gid" +390000000002 2>"$work/out/tg_creator.err"; then fail "the creator was made admin"; fi
"$tgsim" group admin "$gid" +390000000001 --remove || fail "group admin --remove"
echo "ok"
