"""The checked-in Windows icon is what scripts/make_orvs_ico.py makes of the checked-in PNG."""
import os
import struct
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "make_orvs_ico.py")
ASSETS = os.path.join(ROOT, "resources", "assets")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_icon_is_made_from_the_png_with_four_sizes(tmp_path):
    made = tmp_path / "orvs.ico"
    subprocess.run([sys.executable, SCRIPT, os.path.join(ASSETS, "orvs.png"), str(made)],
                   check=True, capture_output=True, timeout=120)
    icon = read(os.path.join(ASSETS, "orvs.ico"))
    assert made.read_bytes() == icon, "run scripts/make_orvs_ico.py after changing orvs.png"
    reserved, kind, count = struct.unpack("<HHH", icon[:6])
    entries = [struct.unpack("<BBBBHHII", icon[6 + 16 * i:22 + 16 * i]) for i in range(count)]
    assert (reserved, kind) == (0, 1)
    assert [(width or 256, height or 256) for width, height, *_ in entries] == [
        (16, 16), (32, 32), (48, 48), (256, 256)]
    size, offset = entries[-1][6:8]
    assert icon[offset:offset + size] == read(os.path.join(ASSETS, "orvs.png"))
