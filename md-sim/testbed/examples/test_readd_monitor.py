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


def test_a_dead_path_fails_again_as_soon_as_it_is_readded(mdsim_machine):
    m = mdsim_machine(PATHS)
    assert m.behave("sda1", "dead").splitlines()[-1] == "md0: sda1 marked faulty"
    # As on the kernel: the re-add is taken, and the path's first superblock
    # write fails it again; a monitor must look again to know.
    done = m.run(["sh", MONITOR])
    assert (done.returncode, done.stderr) == (0, "mdadm: re-add /dev/sda1 to md0 succeed\n")
    assert "md0 : active multipath sdb1[1] sda1[2](F)" in m.mdstat()


def test_a_flapping_path_is_readded_each_time_it_fails(mdsim_machine):
    m = mdsim_machine(PATHS)
    m.behave("sdc1", "flapping", "10m")
    for _ in range(3):
        # Ten minutes of the machine's time, at once.
        assert m.advance("10m").splitlines()[-1] == "md1: sdc1 marked faulty (flapping)"
        assert m.run(["sh", MONITOR]).returncode == 0
        assert "md1 : active multipath sdd1[1] sdc1[0]\n      15360 blocks super 1.2 [2/2] [UU]" in m.mdstat()


def test_the_timeline_shows_what_the_monitor_did(mdsim_machine):
    m = mdsim_machine(PATHS)
    m.fail("md0", "sda1")
    m.run(["sh", MONITOR])
    # One entry a line: time, pid, process, kind, array, what, argument, answer | changes.
    readds = [line.split(" ", 3)[3] for line in m.log().splitlines() if " attribute " in line]
    assert readds == ["attribute md0 /sys/devices/virtual/block/md0/md/dev-sda1/state re-add 0 "
                      "| md0 [_U]->[UU] sda1:faulty->active"]
    # The same as data: what failed the path (this test, through the
    # module), and who brought it back.
    changes = [(e["kind"], e["what"], e["process"] if e["kind"] != "command" else "", e["changes"][0]["members"])
               for e in m.timeline() if e["changes"] and e["what"] != "create"]
    assert changes == [
        ("command", "fail", "", [{"name": "sda1", "before": "active", "after": "faulty"}]),
        ("attribute", "/sys/devices/virtual/block/md0/md/dev-sda1/state", "mdadm",
         [{"name": "sda1", "before": "faulty", "after": "active"}]),
    ]
