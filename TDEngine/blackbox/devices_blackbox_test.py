#!/usr/bin/env python3
"""Black-box test of the camera list through the built engine.

A throw-away home whose gphoto2 settings choose libgphoto2's "Directory Browse" camera on a
folder of JPEG files (as the gphoto2 tools keep a chosen camera); the engine lists that camera
among its devices by its port, beside whatever the USB listing holds.

Usage: devices_blackbox_test.py PATH_TO_TDEngine
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, check, engine_home, throwaway_root,  # noqa: E402
                      ui_port)
from test_photos import tiny_jpeg  # noqa: E402


def main(engine):
    with throwaway_root("td_devices_blackbox_") as root:
        env, _ = engine_home(root)
        card = os.path.join(root, "card")
        for name in ("DCIM/100CAM/one.jpg", "DCIM/100CAM/two.jpg", "three.jpg"):
            path = os.path.join(card, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(tiny_jpeg(name))
        settings = os.path.join(env["HOME"], ".gphoto")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings"), "w", encoding="utf-8") as f:
            f.write(f"gphoto2=model=Directory Browse\ngphoto2=port=disk:{card}\n")

        engine_process = subprocess.Popen([engine], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=env)
        try:
            ui = Client(ui_port(engine_process))
            devices = ui.call("getExternalDevices", {})
            chosen = [d for d in devices if d["Id"] == f"disk:{card}"]
            check(len(chosen) == 1 and chosen[0]["Name"] == "Directory Browse",
                  f"devices {devices}")
            check(all(d["Id"].startswith(("usb:", "disk:")) for d in devices),
                  f"device ids {devices}")
            ids = [d["Id"] for d in devices]
            check(ids == sorted(ids), f"order {ids}")
        finally:
            engine_process.stdin.close()
            code = engine_process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")
    print("devices black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
