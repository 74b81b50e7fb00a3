#!/usr/bin/env python3
"""Streams a rail's voltage into a console meter: one bar per sample.

    stream_meter.py [--serial HEX | --tcp ADDRESS:PORT] [--rail N] [--samples N] [--full-scale UV]
"""
import argparse
import queue
import sys

import corelatch

WIDTH = 40


def meter(value, full_scale):
    filled = max(0, min(WIDTH, round(WIDTH * abs(value) / full_scale)))
    return "[" + "#" * filled + " " * (WIDTH - filled) + f"] {value / 1e6:+9.3f} V"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serial", help="serial number, hexadecimal")
    parser.add_argument("--tcp", help="ADDRESS:PORT of a TCP/IP device")
    parser.add_argument("--rail", type=int, default=0)
    parser.add_argument("--samples", type=int, default=20, help="how many samples to show")
    parser.add_argument("--full-scale", type=float, default=20e6, help="microvolts of a full bar")
    parser.add_argument("--wait", type=float, default=5.0, help="seconds to wait for each sample")
    args = parser.parse_args()
    if args.tcp:
        address, _, port = args.tcp.rpartition(":")
        target = corelatch.LinkSpec(transport="TCPIP", serial=int(args.serial or "0", 16), address=address,
                                    port=int(port))
    else:
        target = int(args.serial, 16) if args.serial else corelatch.find("USB")[0].serial
    # Samples arrive on the library's thread; the meter is drawn here.
    samples = queue.Queue()
    try:
        with corelatch.Module.connect(target, sharing=False) as module:
            rail = module.rail[args.rail]
            rail.register_callback("voltage", samples.put)
            try:
                for _ in range(args.samples):
                    sample = samples.get(timeout=args.wait)
                    print(meter(sample.value, args.full_scale), flush=True)
            finally:
                rail.remove_callback("voltage")
    except queue.Empty:
        sys.exit("stream_meter: no sample came")
    except (corelatch.Error, ValueError, IndexError) as error:
        sys.exit(f"stream_meter: {error}")


if __name__ == "__main__":
    main()
