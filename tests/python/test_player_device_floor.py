"""The player for real on the device floor: Debian 11's Python 3.9 with its packages, in a root
that scripts/build-device-root.sh makes once per machine, run under chroot (needs root)."""
import os
import shutil

import pytest

from player_cases import *  # noqa: F401,F403  (the tests every interpreter must pass)
from player_support import ChrootInterpreter, device_root_or_skip


@pytest.fixture(scope="module")
def interpreter():
    if os.geteuid() != 0:
        pytest.skip("the device floor runs under chroot, which needs root")
    chroot = ChrootInterpreter(device_root_or_skip())
    yield chroot
    for leftover in (chroot.root / "tmp").glob("orvs-test-*"):
        shutil.rmtree(leftover, ignore_errors=True)
