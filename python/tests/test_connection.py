"""Finding devices and connecting to them: USB on the simulated bus, TCP/IP on
this host's loopback, and the TCP/IP search inside a network namespace."""

import os
import subprocess
import sys

import pytest

import corelatch
from conftest import ALL_ENTITIES, SERIAL


def test_the_usb_search_finds_every_device_on_the_bus(start_sim):
    start_sim("--heartbeat", "0", "--usb-device", "1234ABCD,model=4,module=8", "--usb-device", "0000BEEF")
    found = corelatch.find("USB")
    assert sorted(s.serial for s in found) == sorted([SERIAL, 0x1234ABCD, 0x0000BEEF])
    assert all(s.transport == "USB" for s in found)
    one = corelatch.find_one(0x1234ABCD)
    assert one.serial == 0x1234ABCD and one.model == 4
    with pytest.raises(corelatch.NotFound):
        corelatch.find_one(0x22222222)


def test_the_context_manager_disconnects_and_reconnect_connects_again(start_sim):
    # Through a sharing server (the default), which announces the device on this
    # host's loopback: under a serial number no other test uses.
    serial = 0x5A1E0001
    start_sim("--heartbeat", "0", "--serial", f"{serial:08X}")
    with corelatch.Module.connect(serial) as m:
        assert m.connected
        assert m.spec.serial == serial
    assert not m.connected
    with pytest.raises(corelatch.Error):
        m.system[0].get_serial_number()
    m.reconnect()
    assert m.system[0].get_serial_number() == serial
    m.disconnect()


def test_a_module_connects_from_a_link_spec_over_tcp(start_sim):
    sim = start_sim("--heartbeat", "0", "--tcp", "0", "--device", ALL_ENTITIES, usb=False)
    spec = corelatch.LinkSpec(transport="TCPIP", serial=SERIAL, address="127.0.0.1", port=sim.port)
    with corelatch.Module.connect(spec, sharing=False) as m:
        assert m.system[0].get_serial_number() == SERIAL
        assert m.spec == spec or m.spec.port == sim.port
    with corelatch.Link.connect(spec, sharing=False) as link:
        assert link.module_address() == 6
        # The system entity's serial number, raw: command 3, get option 9, index 0.
        link.send_packet(6, bytes([3, 0x49, 0x20]))
        reply = link.receive_packet(6, bytes([3, 9]))
        assert int.from_bytes(reply[3:7], "big") == SERIAL


def test_entities_keep_their_module_alive(sim):
    entity = corelatch.Module.connect(SERIAL, sharing=False).system[0]
    assert entity.get_serial_number() == SERIAL


NETNS_ADDRESS = os.environ.get("CL_NETNS_ADDRESS")


@pytest.mark.skipif(not NETNS_ADDRESS,
                    reason="the TCP/IP search sends multicast: only in a network namespace of its own")
def test_the_tcpip_search_finds_several_simulators(start_sim):
    serials = [0x0A000001, 0x0A000002, 0x0A000003]
    sims = [start_sim("--heartbeat", "0", "--tcp", "0", "--bind", NETNS_ADDRESS, "--discovery", "--serial",
                      f"{s:08X}", usb=False)
            for s in serials]
    found = corelatch.find("TCPIP")
    by_serial = {s.serial: s for s in found}
    assert sorted(by_serial) == serials
    for serial, sim in zip(serials, sims):
        assert by_serial[serial].port == sim.port
        assert by_serial[serial].address == NETNS_ADDRESS
    # A module connects to what the search found.
    with corelatch.Module.connect(serials[1], "TCPIP", sharing=False) as m:
        assert m.system[0].get_serial_number() == serials[1]


EXIT_SCRIPT = """
import time, corelatch
direct = corelatch.Module.connect(0x40F5849A, sharing=False)
seen = []
direct.analog[0].register_callback("value", lambda s: (seen.append(s), time.sleep(0.001)))
shared = corelatch.Module(address=2)
shared.connect_spec(corelatch.LinkSpec(transport="USB", serial=0x5A1E0002))
shared.rail[0].register_callback("voltage", seen.append)
link = shared.link
while len(seen) < 20:
    time.sleep(0.01)
print("leaving with", type(link).__name__, "open")
"""


def test_a_program_that_exits_with_modules_open_and_streaming_ends_cleanly(start_sim):
    # Streams as fast as they go, one link behind a sharing server (serial
    # number of its own): nothing is closed by the program itself.
    start_sim("--heartbeat", "0", "--device", ALL_ENTITIES, "--stream-rate", "0", "--usb-device", "5A1E0002")
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert (r.returncode, r.stdout, r.stderr) == (0, "leaving with Link open\n", "")


def test_a_module_closed_at_exit_answers_connection_errors(sim):
    m = corelatch.Module.connect(SERIAL, sharing=False)
    entity = m.system[0]
    corelatch._corelatch._close_all()
    with pytest.raises(corelatch.Connection):
        m.build()
    with pytest.raises(corelatch.Error):
        entity.get_serial_number()
