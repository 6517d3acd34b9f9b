# Sourced by the qv-tgsim shell tests of this folder: $tgsim from the first argument, a scratch folder $work
# removed at exit, fail(), and a fresh simulated Telegram in $work/sim with the account $owner.
# shellcheck shell=bash
tgsim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

export QUIVERLY_TELEGRAM_SIM_DIR="$work/sim"
owner=+390000000001
"$tgsim" init >/dev/null
"$tgsim" user add --phone "$owner" --first Demo >/dev/null
