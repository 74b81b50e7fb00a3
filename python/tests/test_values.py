"""Entity getters and setters through the module, one case per value form, and
what bad values get."""

import pytest

import corelatch
from conftest import SERIAL

# (entity attribute, index, setter, getter, subindex or None, value)
ROUND_TRIPS = [
    ("analog", 1, "set_configuration", "get_configuration", None, 0xFF),
    ("analog", 2, "set_value", "get_value", None, 0xFFFF),
    ("analog", 0, "set_bulk_capture_sample_rate", "get_bulk_capture_sample_rate", None, 0xFFFFFFFF),
    ("rail", 1, "set_current_limit", "get_current_limit", None, -2_000_000_000),
    ("rail", 1, "set_voltage_setpoint", "get_voltage_setpoint", None, 2**31 - 1),
    ("equalizer", 0, "set_receiver_config", "get_receiver_config", 3, 0x80),
    ("ethernet", 0, "set_interface_port", "get_interface_port", 2, 8080),
    ("usb", 0, "set_port_current_limit", "get_port_current_limit", 5, 0x80000001),
    ("poe", 0, "set_pair_accumulated_power", "get_pair_accumulated_power", 1, -7),
    ("port", 0, "set_name", "get_name", None, b"bench 3"),
    # Several packets of 24 bytes, every byte value, the last packet part full.
    ("port", 1, "set_name", "get_name", None, bytes(range(256)) * 2 + b"tail"),
    ("system", 0, "set_name", "get_name", None, b"\x00 leading zero"),
    ("usb_system", 0, "set_mode_list", "get_mode_list", None, [0, 1, 0xFFFFFFFF]),
    ("system", 0, "set_input_power_behavior_config", "get_input_power_behavior_config", None, list(range(40))),
]


@pytest.mark.parametrize("attr,index,setter,getter,sub,value", ROUND_TRIPS)
def test_set_then_get_gives_the_value_back(module, attr, index, setter, getter, sub, value):
    entity = getattr(module, attr)[index]
    args = (value,) if sub is None else (sub, value)
    getattr(entity, setter)(*args)
    got = getattr(entity, getter)() if sub is None else getattr(entity, getter)(sub)
    assert got == value
    assert type(got) is type(value)


def test_values_the_device_describes_are_read(module):
    system = module.system[0]
    assert system.get_serial_number() == SERIAL
    assert system.get_model() == 13
    # Read-only option values of the description: derived from the option number.
    assert module.analog[3].get_bulk_capture_state() == 7
    assert module.rail[0].get_voltage() == -1
    assert module.ethernet[2].get_mac_address() == b"EthernetClass getMACAddress"
    # The module took the address the device reports.
    assert module.address == 6


@pytest.mark.parametrize("setter,args,error", [
    ("set_configuration", (256,), ValueError),
    ("set_configuration", (-1,), ValueError),
    ("set_value", (1 << 16,), ValueError),
    ("set_bulk_capture_sample_rate", (1 << 32,), ValueError),
    ("set_configuration", ("1",), TypeError),
    ("set_enable", (None,), TypeError),
])
def test_a_value_out_of_its_form_is_refused_before_anything_is_sent(module, setter, args, error):
    analog = module.analog[1]
    before = (analog.get_configuration(), analog.get_value(), analog.get_bulk_capture_sample_rate())
    with pytest.raises(error) as raised:
        getattr(analog, setter)(*args)
    assert "\n" not in str(raised.value)
    assert (analog.get_configuration(), analog.get_value(), analog.get_bulk_capture_sample_rate()) == before


@pytest.mark.parametrize("setter,value", [("set_name", "text"), ("set_name", [1, 2])])
def test_bytes_values_take_bytes_only(module, setter, value):
    with pytest.raises(TypeError, match="expected bytes"):
        getattr(module.port[0], setter)(value)


def test_list_values_take_lists_of_u32_only(module):
    usb_system = module.usb_system[0]
    usb_system.set_mode_list([4, 5])
    with pytest.raises(ValueError):
        usb_system.set_mode_list([1, -1])
    with pytest.raises(TypeError):
        usb_system.set_mode_list([1, "2"])
    assert usb_system.get_mode_list() == [4, 5]


def test_every_getter_of_the_table_has_a_python_name(module):
    # Names follow one rule, and the class's readable options map to them.
    assert module.ethernet[0].options["static_ipv4_dns_address"] == 9
    assert module.port[0].options["data_hs1_enabled"] == 9
    assert module.system[0].options["led_max_brightness"] == 42
    for attr, cls_name in corelatch.ENTITY_CLASSES:
        entity = getattr(module, attr)[0]
        assert type(entity).__name__ == cls_name
        for name in entity.options:
            # Getters are get_<name>, but for the few table rows named otherwise.
            assert callable(getattr(entity, "get_" + name, None) or getattr(entity, name))


def test_actions_and_entity_store_calls_reach_the_device(module):
    module.analog[0].initiate_bulk_capture()
    module.rail[0].clear_faults()
    module.store[0].slot_enable(1)


def test_power_data_objects_by_partner_role_and_rule(module):
    pd = module.power_delivery[0]
    pd.set_power_data_object(1, 2, 0x0A01912C)
    assert pd.get_power_data_object(0, 1, 2) == 0x0A01912C
    # Another rule index is another value.
    assert pd.get_power_data_object(0, 1, 3) == 102700
    pd.set_power_data_object_enabled(2, 4, 0)
    assert pd.get_power_data_object_enabled(2, 4) == 0
    assert pd.get_number_of_power_data_objects(0, 1) == 5
    with pytest.raises(corelatch.Param):
        pd.get_power_data_object(2, 1, 0)  # partner is 0 or 1
