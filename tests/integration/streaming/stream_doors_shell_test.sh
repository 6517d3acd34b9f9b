#!/usr/bin/env bash
# What hostile clients can hold of the harness's server: 60 connections each sending a 29 MB body to
# /healthz leave its memory well below what buffering them would take, and with a descriptor limit of 1024
# (its soft limit, 512, raised at start) 1100 idle connections do not keep a new player's range out. The
# server ends cleanly on SIGTERM, with nothing from the sanitizers.
# Usage: stream_doors_shell_test.sh QV_STREAM_HARNESS
set -euo pipefail

harness=$1
# shellcheck source=harness_shell_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness_shell_common.sh"

mkdir -p "$work/data" "$work/in"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/in/film.bin" # streamed in ranges, not downloaded whole

(
    ulimit -Sn 512
    ulimit -Hn 1024
    exec "$harness" --data-root "$work/data" --port 0 --fixture --bots 1 --register-bots --post "$work/in/film.bin"
) >"$work/harness.out" 2>"$work/harness.err" &
pid=$!
wait_for_links 1
link=$(sed -n 's/^link //p' "$work/harness.out")
[ -n "$link" ] || fail "no link"
port=${link#http://127.0.0.1:}
port=${port%%/*}
read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")
[ "$soft" = 1024 ] && [ "$hard" = 1024 ] || fail "descriptor limit $soft/$hard, not raised to 1024/1024"

kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$pid/status"; }
range() {
    curl -sS --max-time 5 -r 1048576-1114111 -o "$work/range.body" -w '%{http_code} %{time_total}\n' "$link"
}
cmp -s <(range | cut -d' ' -f1) <(echo 206) || fail "the first range"
before=$(kib VmRSS)

# 60 clients push 29 MB bodies at once without waiting for an answer; each is refused from its declared
# length and closed.
python3 - "$port" >"$work/bodies.out" <<'EOF' || fail "the body clients"
import socket, sys, threading
port = int(sys.argv[1])
size = 29 * 1024 * 1024
answers = []
def push():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % size)
    piece = b"\0" * 65536
    try:
        for _ in range(size // len(piece)):
            s.sendall(piece)
    except OSError:
        pass  # closed after its answer
    try:
        answers.append(s.recv(64).split(b" ")[1])
    except (OSError, IndexError):
        answers.append(b"none")
    s.close()
threads = [threading.Thread(target=push) for _ in range(60)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(sorted(set(a.decode() for a in answers))), len(answers))
EOF
read -r statuses count <"$work/bodies.out"
[ "$statuses" = 413 ] && [ "$count" = 60 ] || fail "body answers: $(cat "$work/bodies.out")"
peak=$(kib VmHWM)
echo "rss before the bodies ${before} KiB, peak ${peak} KiB"
[ $((peak - before)) -lt $((64 * 1024)) ] || fail "the bodies took $(((peak - before) / 1024)) MiB"

# 1100 connections that send nothing, more than the descriptors allow: a player's range still gets in.
python3 - "$port" "$work/idle.ready" <<'EOF' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 4096
if hard == resource.RLIM_INFINITY or hard >= want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
else:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))  # raising the hard limit: as root
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1100)]
open(sys.argv[2], "w").close()
time.sleep(120)
EOF
idle=$!
for _ in $(seq 300); do
    [ -e "$work/idle.ready" ] && break
    kill -0 "$idle" 2>/dev/null || fail "the idle clients ended early"
    sleep 0.1
done
[ -e "$work/idle.ready" ] || fail "the idle clients never connected"
# The server has taken the burst in once its descriptors stop changing (the idle ones it keeps).
last=-1
for _ in $(seq 100); do
    now=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.1
done
echo "harness descriptors beside the idle connections: $now"
read -r code seconds < <(range)
kill "$idle" 2>/dev/null || true
wait "$idle" 2>/dev/null || true
echo "a range beside 1100 idle connections: $code in ${seconds} s"
[ "$code" = 206 ] || fail "the range beside the idle connections: $code"
cmp -s "$work/range.body" <(tail -c +1048577 "$work/in/film.bin" | head -c 65536) || fail "wrong range bytes"
if grep -q "Too many open files" "$work/harness.err"; then fail "the harness ran out of descriptors"; fi

stop_harness
echo "ok"
