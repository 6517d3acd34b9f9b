# Sourced by the shell tests of this folder: a scratch folder $work removed at exit, the harness child in
# $pid ended by its process id, fail() with the harness's output tails, and no data-root variables of the
# caller's environment.
# shellcheck shell=bash
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/harness.out "$work"/harness.err; do
        [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

# Waits until the harness (pid $pid) printed `count` link lines, at most two minutes.
wait_for_links() {
    local count=$1
    for _ in $(seq 600); do
        [ "$(grep -c '^link ' "$work/harness.out" || true)" -ge "$count" ] && return 0
        kill -0 "$pid" 2>/dev/null || fail "the harness ended early"
        sleep 0.2
    done
    fail "the harness printed fewer than $count links"
}

# Waits for the harness's "webdav <address>" line; the share's address in $url.
wait_for_webdav_url() {
    for _ in $(seq 100); do
        grep -q '^webdav ' "$work/harness.out" && break
        sleep 0.1
    done
    url=$(sed -n 's/^webdav //p' "$work/harness.out")
    [ -n "$url" ] || fail "no webdav line"
}

unset QUIVERLY_DATA_DIR QUIVERLY_ROOT QUIVERLY_USER_CONFIG_FILE QUIVERLY_CONFIG_FILE QUIVERLY_TELEGRAM_SIM_DIR

# Ends the harness with SIGTERM by its process id: it must exit 0 with nothing from the sanitizers.
stop_harness() {
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "the harness ended with $status"
    if grep -Eq "AddressSanitizer|LeakSanitizer|runtime error:" "$work/harness.err"; then fail "sanitizer report"; fi
}

# Waits until bot_access.db under $work/data has no active streaming lease, at most 10 s; fails naming
# `after` (what the leases should have been given back after).
wait_no_active_streaming_lease() {
    local after=$1 active=
    for _ in $(seq 50); do
        sleep 0.2
        active=$(sqlite3 -cmd '.timeout 5000' "$work/data/bot_access.db" \
            "SELECT COUNT(*) FROM bot_operation_leases WHERE plugin = 'streaming' AND status = 'active'") ||
            fail "reading bot_operation_leases"
        [ "$active" = 0 ] && return 0
    done
    fail "$active streaming leases still active 10 s after $after"
}
