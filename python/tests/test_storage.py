"""Store slots and factory data as bytes, and BIRD files."""

import struct
import zlib

import pytest

import corelatch


def test_a_slot_loaded_reads_back_the_same_bytes(module):
    store = module.store[0]
    data = bytes((i * 7) & 0xFF for i in range(300))
    store.load_slot(1, data)
    assert store.slot_size(1) == len(data)
    assert store.unload_slot(1) == data
    assert store.slot_capacity(1) == 4096


def test_slots_and_factory_data_the_device_describes(module):
    assert module.store[0].unload_slot(0) == bytes(range(60))
    assert module.store[1].unload_slot(0) == b"store one"
    assert module.factory_data(0) == b"CoreLatch simulated device, made in a test run, lot 7"
    assert len(module.factory_data(3)) == 52


def test_factory_data_written_reads_back(module):
    module.set_factory_data(5, b"\x00\xff" * 40)
    assert module.factory_data(5) == b"\x00\xff" * 40


def test_a_slot_too_small_for_the_data_is_an_error_and_keeps_what_it_had(module):
    store = module.store[1]
    with pytest.raises(corelatch.Size, match="41 bytes do not fit slot 0 .40 bytes."):
        store.load_slot(0, bytes(41))
    assert store.unload_slot(0) == b"store one"


def bird(blocks, count=None, checksum=True, header=b"bird\x01\x01"):
    body = struct.pack(">I", len(blocks) if count is None else count)
    for kind, payload in blocks:
        body += bytes([kind]) + struct.pack(">I", len(payload)) + payload
    if checksum:
        body += struct.pack(">I", zlib.crc32(body))
    return header + zlib.compress(body)


def descriptor(title, version, serial, model):
    return b"".join(t.encode().ljust(16) for t in (title, version, serial, model))


def test_a_sound_bird_file_checks_ok(tmp_path):
    path = tmp_path / "ok.bird"
    path.write_bytes(bird([(4, descriptor("CoreLatch", "2.12.4", "", "USBHub3p")),
                           (1, struct.pack(">I", 0x08004000) + bytes(100)),
                           (2, struct.pack(">II", 0x100, 0x200))]))
    report = corelatch.check_bird(str(path))
    assert report["result"] == "OK" and report["problems"] is None
    assert report["headerValid"] and report["header"] == "62 69 72 64 01 01"
    assert report["blocksParsed"] == report["blocksReported"] == 3
    assert [b["typeName"] for b in report["blocks"]] == ["descriptor", "firmware", "serial record"]
    assert report["blocks"][1]["address"] == "0x08004000"
    assert report["descriptor"]["modelName"] == "USBHub3p".ljust(16)
    assert report["serialRecord"] == {"serialNumberAddress": 0x100, "descriptorAddress": 0x200}
    assert report["fileSize"] == path.stat().st_size


def test_a_damaged_bird_file_reports_its_problems(tmp_path):
    path = tmp_path / "short.bird"
    path.write_bytes(bird([(1, b"\x00\x00")], count=2, checksum=False))
    report = corelatch.check_bird(str(path))
    assert report["result"] == "FAILED"
    assert report["problems"]
    assert report["checksum"] is None


@pytest.mark.parametrize("content", [b"", b"not a bird file at all", b"bird\x01\x01" + b"\x00" * 20])
def test_a_file_that_is_no_bird_file_raises_one_line(tmp_path, content):
    path = tmp_path / "bad.bird"
    path.write_bytes(content)
    with pytest.raises(corelatch.BirdFileError) as raised:
        corelatch.check_bird(str(path))
    assert str(path) in str(raised.value) and "\n" not in str(raised.value)
    assert path.read_bytes() == content


def test_a_missing_bird_file_raises(tmp_path):
    with pytest.raises(corelatch.BirdFileError):
        corelatch.check_bird(str(tmp_path / "none.bird"))
