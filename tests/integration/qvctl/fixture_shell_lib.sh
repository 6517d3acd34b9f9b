# Sourced after shell_work.sh by the shell tests that play outside services with qv-fixture-http ($fixture).
# start_fixture ROUTES LOG: starts a fixture server on the routes file, logging each request to LOG; its
# port lands in the variable `port`, its pid in `pids` (ended by shell_work.sh's clean-up).
start_fixture() {
    rm -f "$work/port"
    "$fixture" "$1" "$2" "$work/port" 2>"$work/out/fixture.err" &
    pids+=("$!")
    for _ in $(seq 1 100); do
        [ -s "$work/port" ] && break
        sleep 0.1
    done
    [ -s "$work/port" ] || fail "the fixture server wrote no port"
    port=$(cat "$work/port")
}

# run NAME ARGS...: qvctl with its output in out/NAME.{out,err} and its exit status in `status`.
run() {
    local name=$1
    shift
    set +e
    timeout 60 "$qvctl" "$@" >"$work/out/$name.out" 2>"$work/out/$name.err"
    status=$?
    set -e
}
