#!/usr/bin/env python3
"""Lists the CoreLatch devices a search finds, each read through its system
entity: serial number, model, module address and firmware.

    list_devices.py [--transport USB|TCPIP]
"""
import argparse
import sys

import corelatch


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--transport", default="USB", help="USB (default) or TCPIP")
    args = parser.parse_args()
    try:
        devices = corelatch.find(args.transport)
    except ValueError as error:
        sys.exit(f"list_devices: {error}")
    print(f"{len(devices)} device(s) on {args.transport}")
    for spec in devices:
        where = f" at {spec.address}:{spec.port}" if spec.address else ""
        try:
            with corelatch.Module.connect(spec, sharing=False) as module:
                system = module.system[0]
                firmware = corelatch.version_text(system.get_version())
                print(f"{spec.serial:08X}  model {system.get_model():3}  module {module.address:3}  "
                      f"firmware {firmware}{where}")
        except corelatch.Error as error:
            print(f"{spec.serial:08X}  not reachable{where}: {error}")


if __name__ == "__main__":
    main()
