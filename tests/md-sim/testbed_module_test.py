# SPDX-License-Identifier: GPL-2.0-or-later
"""The test bed's Python module over the C library: machines made, opened,
driven, run in and removed, and how it reports what the library refused."""

import os
import subprocess

import pytest

import zelmo_mdsim

TWO_PATHS = zelmo_mdsim.Scenario().array("md0", "multipath", ["sda1", "sdb1"], "metadata=0.90 blocks=16320")


def test_a_scenario_built_in_code_matches_the_libraries():
    s = zelmo_mdsim.Scenario().array("md3", "raid1", ["loop2", "xvda1 dev=202:1"]).line("inject mdstat unreadable")
    assert s.text() == ("node /dev/md3 9 3\nnode /dev/loop2 7 2\nnode /dev/xvda1 202 1\n"
                        "array md3 raid1\nmember loop2\nmember xvda1 dev=202:1\ninject mdstat unreadable\n")


def test_a_machine_of_its_own_goes_at_close_unless_kept(tmp_path):
    with zelmo_mdsim.Machine(TWO_PATHS) as m:
        root = m.root
        assert os.path.isfile(os.path.join(root, "mdsim", "state"))
    assert not os.path.exists(root)
    with pytest.raises(ValueError, match="the machine is closed"):
        m.state()
    m = zelmo_mdsim.Machine(TWO_PATHS)
    m.keep()
    root = m.root
    m.close()
    again = zelmo_mdsim.Machine.open(root)
    assert "md0 : active multipath sdb1[1] sda1[0]" in again.mdstat()
    again.destroy()
    assert not os.path.exists(root)


def test_refusals_raise_with_mdsims_message_and_status(tmp_path):
    cases = [
        (lambda m: m.fail("md7", "sda1"), "md7: no such array", 1),
        (lambda m: m.restore("mdx", "sda1"), "bad array name: mdx", 2),
        (lambda m: m.inject("request", "NO_SUCH", "EIO"), "unknown request 'NO_SUCH'", 2),
        (lambda m: m.finish("md0"), "md0: no recovery under way", 1),
    ]
    with zelmo_mdsim.Machine(TWO_PATHS, tmp_path / "m") as m:
        for call, message, status in cases:
            with pytest.raises(zelmo_mdsim.MdsimError) as refused:
                call(m)
            assert (refused.value.message, refused.value.status) == (message, status)
    with pytest.raises(zelmo_mdsim.MdsimError) as refused:
        zelmo_mdsim.Machine("array md0\n")
    assert (str(refused.value), refused.value.status) == ("scenario:1: expected: array mdN PERSONALITY [OPTION...]", 3)
    with pytest.raises(zelmo_mdsim.MdsimError) as refused:
        zelmo_mdsim.Machine.open(tmp_path)
    assert str(refused.value) == "%s: not a simulated machine (make one with mdsim create)" % tmp_path


def test_a_program_runs_in_the_machine_as_subprocess_runs_one(mdsim_machine):
    m = mdsim_machine(TWO_PATHS)
    done = m.run(["cat", "/proc/mdstat"])
    assert (done.returncode, done.stdout, done.stderr) == (0, m.mdstat(), "")
    big = "x" * (1 << 20)
    done = m.run(["sh", "-c", "cat; echo $MDSIM_ROOT >&2; exit 5"], input=big)
    assert (done.returncode, len(done.stdout), done.stderr) == (5, len(big), m.root + "\n")
    assert m.run(["sh", "-c", "kill -KILL $$"]).returncode == -9
    assert m.run(["cat"], input=b"\xff", text=False).stdout == b"\xff"
    with pytest.raises(subprocess.CalledProcessError):
        m.run(["false"], check=True)
    with pytest.raises(subprocess.TimeoutExpired):
        m.run(["sleep", "30"], timeout=0.2)
    done = m.run(["zelmo-no-such-program"])
    assert (done.returncode, done.stderr) == (127, "mdsim: cannot run zelmo-no-such-program: No such file or directory\n")
