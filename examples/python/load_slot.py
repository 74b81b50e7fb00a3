#!/usr/bin/env python3
"""Loads a file into a store slot of a device and reads it back to check it.

    load_slot.py FILE [--serial HEX | --tcp ADDRESS:PORT] [--store N] [--slot N]
"""
import argparse
import sys

import corelatch


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--serial", help="serial number, hexadecimal")
    parser.add_argument("--tcp", help="ADDRESS:PORT of a TCP/IP device")
    parser.add_argument("--store", type=int, default=0)
    parser.add_argument("--slot", type=int, default=0)
    args = parser.parse_args()
    try:
        with open(args.file, "rb") as f:
            data = f.read()
    except OSError as error:
        sys.exit(f"load_slot: {args.file}: {error.strerror}")
    if args.tcp:
        address, _, port = args.tcp.rpartition(":")
        target = corelatch.LinkSpec(transport="TCPIP", serial=int(args.serial or "0", 16), address=address,
                                    port=int(port))
    else:
        target = int(args.serial, 16) if args.serial else corelatch.find("USB")[0].serial
    try:
        with corelatch.Module.connect(target, sharing=False) as module:
            store = module.store[args.store]
            capacity = store.slot_capacity(args.slot)
            if len(data) > capacity:
                sys.exit(f"load_slot: {len(data)} bytes do not fit slot {args.store}.{args.slot} ({capacity} bytes)")
            store.load_slot(args.slot, data)
            back = store.unload_slot(args.slot)
    except (corelatch.Error, ValueError, IndexError) as error:
        sys.exit(f"load_slot: {error}")
    if back != data:
        sys.exit(f"load_slot: slot {args.store}.{args.slot} reads back {len(back)} bytes that differ")
    print(f"slot {args.store}.{args.slot} holds {len(back)} bytes, the same as {args.file}")


if __name__ == "__main__":
    main()
