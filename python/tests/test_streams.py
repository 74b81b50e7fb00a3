"""Stream callbacks: Python callables called on the library's callback thread."""

import threading
import time

import pytest

import corelatch
from conftest import ALL_ENTITIES, SERIAL, wait_until


@pytest.fixture
def streaming(start_sim):
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--stream-rate", "50")
    with corelatch.Module.connect(SERIAL, sharing=False) as m:
        yield m


def test_samples_reach_the_callback_on_another_thread(streaming):
    rail = streaming.rail[0]
    rail.set_current_limit(-1234)
    samples, threads = [], set()

    def on_sample(sample):
        threads.add(threading.get_ident())
        samples.append(sample)

    rail.register_callback("current_limit", on_sample)
    assert wait_until(lambda: len(samples) >= 3)
    rail.remove_callback("current_limit")
    first = samples[0]
    assert (first.command, first.option, first.index) == (32, 3, 0)
    # An i32 option streams signed values.
    assert first.value == -1234
    assert threading.get_ident() not in threads
    assert samples[1].timestamp >= first.timestamp


def test_a_callback_that_removes_itself_is_not_called_again(streaming):
    analog = streaming.analog[0]
    calls = []

    def once(sample):
        calls.append(sample)
        analog.remove_callback("voltage")

    analog.register_callback("voltage", once)
    assert wait_until(lambda: calls)
    # Long enough for several more samples at 50 a second.
    time.sleep(0.3)
    assert len(calls) == 1
    # The stream can be registered again afterwards.
    again = []
    analog.register_callback("voltage", again.append)
    assert wait_until(lambda: again)
    analog.remove_callback("voltage")


def test_a_callback_that_raises_does_not_stop_the_stream(streaming, monkeypatch):
    reported, calls = [], []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))

    def broken(sample):
        calls.append(sample)
        raise RuntimeError("from the callback")

    streaming.analog[1].register_callback(2, broken)
    assert wait_until(lambda: len(calls) >= 2)
    streaming.analog[1].remove_callback(2)
    assert any(isinstance(e, RuntimeError) for e in reported)


def test_registering_again_replaces_the_callback(streaming):
    first, second = [], []
    digital = streaming.digital[0]
    digital.register_callback("state", first.append)
    assert wait_until(lambda: first)
    digital.register_callback("state", second.append)
    assert wait_until(lambda: second)
    count = len(first)
    time.sleep(0.2)
    digital.remove_callback("state")
    # At most a sample that was already on its way went to the first one.
    assert len(first) <= count + 1


def test_a_module_dropped_while_its_stream_runs_is_released(start_sim):
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--stream-rate", "0")
    m = corelatch.Module.connect(SERIAL, sharing=False)
    calls = []
    # Samples as fast as they come, each callback sleeping: the callback thread is
    # busy (and wants the GIL) while the module goes, which must neither hang nor
    # call back into freed state.
    m.analog[0].register_callback("value", lambda s: (calls.append(s), time.sleep(0.01)))
    assert wait_until(lambda: len(calls) >= 2)
    del m
    count = len(calls)
    time.sleep(0.1)
    assert len(calls) == count


def test_unknown_option_names_are_refused(streaming):
    with pytest.raises(ValueError, match="no option"):
        streaming.analog[0].register_callback("nothing", print)
    with pytest.raises(TypeError):
        streaming.analog[0].register_callback("voltage", 5)
