# SPDX-License-Identifier: GPL-2.0-or-later
"""A pytest suite of a path-recovery monitor (the shell script
readd-monitor, beside this file) on simulated machines: each test has machines of its own from the
mdsim_machine fixture, which the installed package gives pytest."""

import os
import shutil

import pytest

import zelmo_mdsim

MONITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readd-monitor")

# Two multipath arrays of two paths each, with 0.90 and 1.2 superblocks.
PATHS = (zelmo_mdsim.Scenario()
         .array("md0", "multipath", ["sda1", "sdb1"], "metadata=0.90 blocks=16320")
         .array("md1", "multipath", ["sdc1", "sdd1"], "blocks=15360"))


@pytest.fixture(autouse=True)
def needs_mdadm():
    if shutil.which("mdadm", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
        pytest.skip("mdadm is not installed")


def test_a_failed_path_is_readded(mdsim_machine):
    m = mdsim_machine(PATHS)
    m.fail("md0", "sda1")
    m.fail("md1", "/dev/sdd1")
    assert "[2/1] [_U]" in m.mdstat()
    done = m.run(["sh", MONITOR])
    assert done.returncode == 0, done.stderr
    # /proc/mdstat lists the newest array first.
    assert done.stderr == ("mdadm: re-add /dev/sdd1 to md1 succeed\n"
                           "mdadm: re-add /dev/sda1 to md0 succeed\n")
    assert m.mdstat().count("[2/2] [UU]") == 2


def test_a_pass_over_healthy_arrays_does_nothing(mdsim_machine):
    m = mdsim_machine(PATHS)
    before = m.state()
    done = m.run(["sh", MONITOR])
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert m.state() == before


def test_the_last_path_of_an_array_is_never_failed(mdsim_machine):
    m = mdsim_machine(PATHS)
    m.fail("md0", "sda1")
    with pytest.raises(zelmo_mdsim.MdsimError) as refused:
        m.fail("md0", "sdb1")
    assert refused.value.message == "md0: sdb1: the array cannot take this failure: its last path is never failed"
