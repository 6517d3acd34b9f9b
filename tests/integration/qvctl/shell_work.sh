# Sourced by the qvctl shell tests: a temporary work folder with the data root, the simulated Telegram's
# store and out/ (each command's output); the test's own background processes in `pids`, each ended by its
# process id when the test ends; and `fail`, which shows the end of every output, then stops the test.
work=$(mktemp -d)
pids=()
serve_pid=

# Ends `qv-tgsim serve` started by start_serve, by its process id.
stop_serve() {
    if [ -n "$serve_pid" ]; then
        kill -TERM "$serve_pid" 2>/dev/null || true
        wait "$serve_pid" 2>/dev/null || true
        serve_pid=
    fi
}

cleanup() {
    stop_serve
    for pid in "${pids[@]}"; do
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/out/*; do
        [ -f "$f" ] || continue
        echo "--- $(basename "$f")" >&2
        tail -n 40 "$f" >&2
    done
    exit 1
}

# qvctl makes its clients on the simulated Telegram that qv-tgsim plays here.
export QUIVERLY_DATA_DIR="$work/data" QUIVERLY_TELEGRAM_SIM_DIR="$work/sim" QUIVERLY_TELEGRAM_BACKEND=sim
unset QUIVERLY_ROOT QUIVERLY_USER_CONFIG_FILE QUIVERLY_CONFIG_FILE
mkdir -p "$work/out"

# The active login code of phone $1 (qv-tgsim at $tgsim), waited for up to 10 s; empty when none was asked.
login_code() {
    local code=""
    for _ in $(seq 1 100); do
        code=$("$tgsim" --json code show --phone "$1" 2>/dev/null |
            python3 -c 'import json, sys; c = json.load(sys.stdin); print(c["code"] if c["state"] == "active" else "")' \
                2>/dev/null || true)
        [ -n "$code" ] && break
        sleep 0.1
    done
    printf '%s' "$code"
}

# Logs phone $1 in with qvctl at $qvctl and the api pair in ${api[@]}, the code read from the simulator.
login_account() {
    rm -f "$work/answers"
    mkfifo "$work/answers"
    "$qvctl" account login --phone "$1" "${api[@]}" <"$work/answers" >"$work/out/login.out" 2>"$work/out/login.err" &
    local pid=$!
    pids+=("$pid")
    exec 3>"$work/answers"
    local code
    code=$(login_code "$1")
    [ -n "$code" ] || fail "no login code was requested"
    printf '%s\n' "$code" >&3
    exec 3>&-
    wait "$pid" || { pids=(); fail "account login"; }
    pids=()
}

# Starts `qv-tgsim serve` (at $tgsim) on free loopback ports and exports the two settings that point the
# network backend at it.
start_serve() {
    "$tgsim" --json serve --port 0 >"$work/out/serve.out" 2>"$work/out/serve.err" &
    serve_pid=$!
    for _ in $(seq 1 200); do
        [ -s "$work/out/serve.out" ] && break
        kill -0 "$serve_pid" 2>/dev/null || fail "serve ended before printing its table"
        sleep 0.05
    done
    eval "$(python3 - "$work/out/serve.out" <<'EOF'
import json, shlex, sys
settings = json.loads(open(sys.argv[1]).readline())["settings"]
for name in ("QUIVERLY_MTPROTO_DC_ADDRESSES", "QUIVERLY_MTPROTO_SERVER_KEYS"):
    print(f"export {name}={shlex.quote(settings[name])}")
EOF
)"
}
