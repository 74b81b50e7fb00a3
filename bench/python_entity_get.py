#!/usr/bin/env python3
"""An entity get from Python (corelatch module) against the same get from C++
(bench_entity_get's SystemClass::getSerialNumber), in turns in one run: each
round runs the C++ benchmark, then the Python loop, each against a simulator of
its own set up alike (TCP on 127.0.0.1, no heartbeat, no sharing server).
Prints the mean round trip of each per round and the ratio of the medians.

    PYTHONPATH=build/python bench/python_entity_get.py [--build build] [--rounds 3] [--seconds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE = os.path.join(SOURCE_DIR, "tools", "corelatch-sim", "devices", "all-entities.json")
SERIAL = 0x40F5849A


def cpp_round(build):
    out = subprocess.run([os.path.join(build, "bin", "bench_entity_get"),
                          "--benchmark_filter=SystemClassVersusBareLink", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    run = json.loads(out)["benchmarks"][0]
    if run.get("error_occurred"):
        sys.exit("bench_entity_get: " + run.get("error_message", "failed"))
    return run["entity_us"]


def python_round(build, seconds):
    import corelatch
    sim = subprocess.Popen([os.path.join(build, "bin", "corelatch-sim"), "--tcp", "0", "--heartbeat", "0",
                            "--device", DEVICE], stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        port = 0
        for line in sim.stdout:
            if line.startswith("tcp "):
                port = int(line.rsplit(" ", 1)[1])
            if line.strip() == "ready":
                break
        spec = corelatch.LinkSpec(transport="TCPIP", serial=SERIAL, address="127.0.0.1", port=port)
        with corelatch.Module.connect(spec, sharing=False) as module:
            system = module.system[0]
            get = system.get_serial_number
            for _ in range(100):  # warm up as the C++ benchmark does
                get()
            calls, start = 0, time.perf_counter()
            deadline = start + seconds
            while True:
                for _ in range(100):
                    if get() != SERIAL:
                        sys.exit("python get answered a wrong serial number")
                calls += 100
                now = time.perf_counter()
                if now >= deadline:
                    return (now - start) * 1e6 / calls
    finally:
        sim.terminate()
        sim.wait(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    cpp, py = [], []
    for i in range(args.rounds):
        cpp.append(cpp_round(args.build))
        py.append(python_round(args.build, args.seconds))
        print(f"round {i + 1}: C++ {cpp[-1]:.1f} us, Python {py[-1]:.1f} us, ratio {py[-1] / cpp[-1]:.3f}",
              flush=True)
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"median: C++ {c:.1f} us, Python {p:.1f} us per get; Python/C++ {p / c:.3f}")


if __name__ == "__main__":
    main()
