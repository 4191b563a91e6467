#!/usr/bin/python3
"""Looks up a DNS-SD service from a player's side with python3-zeroconf, bound to one address.

  resolve.py --bind IP [--expect-port N] [--timeout S]   prints the service as JSON once found
  resolve.py --bind IP --absent [--timeout S]             exits 0 once the service is gone

Each attempt uses a fresh Zeroconf instance, so nothing is answered from an earlier cache.
"""
import argparse
import json
import sys
import time

from zeroconf import IPVersion, Zeroconf

parser = argparse.ArgumentParser()
parser.add_argument("--bind", required=True)
parser.add_argument("--type", default="_http._tcp.local.")
parser.add_argument("--name", default="brenvik-mac")
parser.add_argument("--expect-port", type=int)
parser.add_argument("--absent", action="store_true")
parser.add_argument("--timeout", type=float, default=15)
args = parser.parse_args()

full_name = f"{args.name}.{args.type}"
deadline = time.monotonic() + args.timeout
last = None
while time.monotonic() < deadline:
    zc = Zeroconf(interfaces=[args.bind], ip_version=IPVersion.V4Only)
    try:
        info = zc.get_service_info(args.type, full_name, timeout=2000)
    finally:
        zc.close()
    if args.absent:
        if info is None:
            print("absent")
            sys.exit(0)
    elif info is not None:
        last = {
            "name": info.name,
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "txt": {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()},
        }
        if args.expect_port is None or info.port == args.expect_port:
            print(json.dumps(last))
            sys.exit(0)
    time.sleep(0.3)
print(json.dumps({"timeout": True, "last": last}))
sys.exit(1)
