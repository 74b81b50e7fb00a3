"""Library errors as exceptions: the subclass of the code, with code and name."""

import pytest

import corelatch
from conftest import ALL_ENTITIES, SERIAL


@pytest.mark.parametrize("code,cls", [
    (3, corelatch.NotFound),
    (18, corelatch.Timeout),
    (25, corelatch.Connection),
    (29, corelatch.InvalidOption),
])
def test_a_device_error_reply_raises_the_class_of_its_code(start_sim, code, cls):
    # System entity 0, option 4 (LED) answers with the error.
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--uei-error", f"3.0.4={code}")
    with corelatch.Module.connect(SERIAL, sharing=False) as m:
        with pytest.raises(cls) as raised:
            m.system[0].get_led()
        assert isinstance(raised.value, corelatch.Error)
        assert raised.value.code == code == cls.code
        assert raised.value.name == cls.name
        assert "get_led" in str(raised.value)
        # The link is still good for the next call.
        assert m.system[0].get_serial_number() == SERIAL


def test_a_code_outside_the_table_is_a_plain_error_with_that_code(start_sim):
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--uei-error", "3.0.4=200")
    with corelatch.Module.connect(SERIAL, sharing=False) as m:
        with pytest.raises(corelatch.Error) as raised:
            m.system[0].get_led()
        assert type(raised.value) is corelatch.Error
        assert raised.value.code == 200


def test_no_answer_is_a_timeout(start_sim):
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--uei-silent", "3.0.4")
    with corelatch.Module.connect(SERIAL, sharing=False) as m:
        with pytest.raises(corelatch.Timeout) as raised:
            m.system[0].get_led()
        assert raised.value.code == 18


def test_connecting_to_a_device_that_is_not_there(sim):
    with pytest.raises(corelatch.NotFound) as raised:
        corelatch.Module.connect(0x11111111, sharing=False)
    assert raised.value.name == "NotFound"


def test_every_code_of_the_table_has_its_own_class():
    codes = set()
    for name in dir(corelatch):
        value = getattr(corelatch, name)
        if isinstance(value, type) and issubclass(value, corelatch.Error) and value is not corelatch.Error:
            assert value.name == name
            codes.add(value.code)
    assert codes == set(range(1, max(codes) + 1))
    assert corelatch.Timeout.code == 18 and corelatch.StreamStale.code == max(codes)


@pytest.mark.parametrize("kwargs,error", [
    ({"transport": "CAN"}, ValueError),
    ({"transport": "TCPIP", "address": "300.1.1.1"}, ValueError),
])
def test_a_bad_link_spec_is_refused_when_made(kwargs, error):
    with pytest.raises(error):
        corelatch.LinkSpec(**kwargs)


def test_module_arguments_are_checked():
    with pytest.raises(ValueError, match="even"):
        corelatch.Module(address=3)
    with pytest.raises(TypeError):
        corelatch.Module.connect("40F5849A")
