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

# hold_closed_port: a loopback port that refuses every connection, in the variable `closed`. The socket stays
# bound (never listening) in a process of ours, in `pids`, so no other server can take the port meanwhile.
hold_closed_port() {
    rm -f "$work/closed_port"
    python3 -c 'import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
parent = os.getppid()
while os.getppid() == parent:  # ends with the test even if its clean-up missed it
    time.sleep(0.5)' "$work/closed_port" &
    pids+=("$!")
    for _ in $(seq 1 100); do
        [ -s "$work/closed_port" ] && break
        sleep 0.1
    done
    [ -s "$work/closed_port" ] || fail "no closed port"
    closed=$(cat "$work/closed_port")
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
