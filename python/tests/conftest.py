"""Fixtures of the Python module's tests: the device simulator on a simulated
USB bus (and on TCP where asked), started as the C++ tests start it, and a
connected module."""

import os
import subprocess
import threading
import time

import pytest

import corelatch

BIN_DIR = os.environ.get("CL_BIN_DIR", "")
SOURCE_DIR = os.environ.get("CL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ALL_ENTITIES = os.path.join(SOURCE_DIR, "tools", "corelatch-sim", "devices", "all-entities.json")
SERIAL = 0x40F5849A
START_WAIT_S = 10


class Sim:
    """corelatch-sim with the given switches: waits for "ready", reads its
    ports from the lines before it and keeps reading its trace."""

    def __init__(self, args):
        self.command = [os.path.join(BIN_DIR, "corelatch-sim")] + list(args)
        self.lines = []
        self._ready = threading.Event()
        self.proc = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(START_WAIT_S):
            self.stop()
            raise RuntimeError(" ".join(self.command) + ": did not start:\n" + "\n".join(self.lines))
        self.port = 0
        for line in self.lines[: self.lines.index("ready")]:
            if line.startswith("tcp "):
                self.port = int(line.rsplit(" ", 1)[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if line.strip() == "ready":
                self._ready.set()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def start_sim(tmp_path, monkeypatch):
    """start_sim(*switches) -> Sim on a USB bus of its own (CORELATCH_USB_BUS
    names it for the library); every simulator started is stopped after the test."""
    sims = []
    bus = str(tmp_path / "bus.sock")
    monkeypatch.setenv("CORELATCH_USB_BUS", bus)

    def start(*args, usb=True):
        switches = (["--usb-bus", bus] if usb else []) + list(args)
        sim = Sim(switches)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    """The device with every entity class, on the USB bus."""
    return start_sim("--heartbeat", "0", "--device", ALL_ENTITIES)


@pytest.fixture
def module(sim):
    with corelatch.Module.connect(SERIAL, sharing=False) as m:
        yield m


def wait_until(predicate, timeout_s=10.0):
    """Polls predicate until it holds or the bound runs out; answers its last value."""
    end = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.01)
