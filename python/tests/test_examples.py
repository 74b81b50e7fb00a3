"""The examples of examples/python run to the end against the simulator."""

import os
import subprocess
import sys

import pytest

from conftest import ALL_ENTITIES, SOURCE_DIR

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


def run(name, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name)] + list(args), capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.fixture
def tcp_sim(start_sim):
    return start_sim("--heartbeat", "0", "--tcp", "0", "--device", ALL_ENTITIES, "--stream-rate", "50")


def test_list_devices(start_sim):
    start_sim("--heartbeat", "0", "--usb-device", "1234ABCD,model=4,module=8,version=2.10.3")
    r = run("list_devices.py")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "2 device(s) on USB"
    assert sorted(lines[1:]) == ["1234ABCD  model   4  module   8  firmware 2.10.3",
                                 "40F5849A  model  13  module   6  firmware 2.12.4"]


def test_list_devices_names_a_bad_transport():
    r = run("list_devices.py", "--transport", "CAN")
    assert r.returncode != 0 and "unknown transport" in r.stderr and r.stderr.count("\n") == 1


def test_read_and_set(tcp_sim):
    r = run("read_and_set.py", "--tcp", f"127.0.0.1:{tcp_sim.port}", "--name", "bench 7", "--led", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["device 40F5849A: name b'all-entities', led 4",
                                     "now: name b'bench 7', led 0"]


def test_stream_meter(tcp_sim):
    r = run("stream_meter.py", "--tcp", f"127.0.0.1:{tcp_sim.port}", "--samples", "3", "--full-scale", "4")
    assert r.returncode == 0, r.stderr
    # Rail 0's voltage reads -1 uV: a quarter of the full scale of 4 uV.
    assert r.stdout.splitlines() == ["[" + "#" * 10 + " " * 30 + "]    -0.000 V"] * 3


def test_load_slot(tcp_sim, tmp_path):
    data = tmp_path / "script.bin"
    data.write_bytes(bytes(range(200)))
    r = run("load_slot.py", str(data), "--tcp", f"127.0.0.1:{tcp_sim.port}", "--slot", "1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"slot 0.1 holds 200 bytes, the same as {data}"


def test_load_slot_refuses_a_file_too_big_for_the_slot(tcp_sim, tmp_path):
    data = tmp_path / "big.bin"
    data.write_bytes(bytes(5000))
    r = run("load_slot.py", str(data), "--tcp", f"127.0.0.1:{tcp_sim.port}", "--slot", "1")
    assert r.returncode == 1 and "do not fit slot 0.1 (4096 bytes)" in r.stderr
