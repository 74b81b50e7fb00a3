#!/usr/bin/env python3
"""Reads a device's name and LED setting, sets new ones and reads them back.

    read_and_set.py [--serial HEX | --tcp ADDRESS:PORT] [--name TEXT] [--led N]
"""
import argparse
import sys

import corelatch


def target(args):
    """A serial number to search for on USB, or the LinkSpec of a TCP/IP device."""
    if args.tcp:
        address, _, port = args.tcp.rpartition(":")
        return corelatch.LinkSpec(transport="TCPIP", serial=int(args.serial or "0", 16), address=address,
                                  port=int(port))
    if args.serial:
        return int(args.serial, 16)
    found = corelatch.find("USB")
    if not found:
        sys.exit("read_and_set: no device on USB")
    return found[0].serial


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serial", help="serial number, hexadecimal")
    parser.add_argument("--tcp", help="ADDRESS:PORT of a TCP/IP device")
    parser.add_argument("--name", default="set from Python")
    parser.add_argument("--led", type=int, default=1)
    args = parser.parse_args()
    try:
        with corelatch.Module.connect(target(args), sharing=False) as module:
            system = module.system[0]
            print(f"device {system.get_serial_number():08X}: name {system.get_name()!r}, led {system.get_led()}")
            system.set_name(args.name.encode())
            system.set_led(args.led)
            print(f"now: name {system.get_name()!r}, led {system.get_led()}")
    except (corelatch.Error, ValueError) as error:
        sys.exit(f"read_and_set: {error}")


if __name__ == "__main__":
    main()
