#!/usr/bin/env python3
"""The update mirror under a peer that keeps opening half-sent requests.

One address (127.0.0.2) opens RATE connections a second, each sending part of
a request head and a header line every second after, up to HELD connections;
meanwhile another address (127.0.0.1) asks op=hi every half second and the
time to each answer is recorded. Run it inside a network namespace of its own:

  unshare --net sh -c 'ip link set lo up && bench/mirror_slow_peers.py SERVER [SERVER...]'

Each SERVER is a corelatch-update-server binary; all are measured in one run.
"""
import os, socket, subprocess, sys, tempfile, threading, time

RATE, HELD, SECONDS = 100, 1500, 20

def measure(binary):
    repo = tempfile.mkdtemp()
    server = subprocess.Popen([binary, "--repo", repo, "--http", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    url = server.stdout.readline().split()[-1]
    port = int(url.split(":")[2].split("/")[0])
    held, stop = [], threading.Event()

    def attacker():
        next_open = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            while len(held) < HELD and next_open <= now:
                s = socket.socket()
                s.bind(("127.0.0.2", 0))
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                held.append([s, b"GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\n"])
                next_open += 1.0 / RATE
            for entry in held:
                try:
                    entry[0].send(entry[1])
                    entry[1] = b"X: y\r\n"
                except OSError:
                    pass
            time.sleep(0.05 if len(held) < HELD else 1.0)

    t = threading.Thread(target=attacker, daemon=True)
    t.start()
    latencies = []
    start = time.monotonic()
    while time.monotonic() - start < SECONDS:
        c = socket.socket()
        c.bind(("127.0.0.1", 0))
        c.settimeout(30)
        t0 = time.monotonic()
        try:
            c.connect(("127.0.0.1", port))
            c.sendall(b"GET /cgi/u?op=hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                answer += chunk
            ok = b"ok corelatch-update-server" in answer
        except OSError:
            ok = False
        latencies.append((time.monotonic() - start, time.monotonic() - t0, ok))
        c.close()
        time.sleep(0.5)
    stop.set()
    t.join()
    server.terminate()
    server.wait()
    late = [l for at, l, ok in latencies if at > 5]
    failed = sum(1 for _, _, ok in latencies if not ok)
    late.sort()
    print(f"{binary}: {len(latencies)} requests, {failed} unanswered; after the first 5 s: "
          f"median {late[len(late)//2]*1000:.1f} ms, max {late[-1]*1000:.1f} ms; peer held {len(held)}")

for b in sys.argv[1:]:
    measure(b)
