# SPDX-License-Identifier: GPL-2.0-or-later
"""pytest fixtures for simulated md machines, loaded by pytest itself once
the package is installed (its entry point), or named in a conftest.py:
pytest_plugins = ["zelmo_mdsim.pytest_plugin"].

    def test_rebuild(mdsim_machine):
        m = mdsim_machine(SCENARIO)
        m.fail("md0", "sda1")
        assert m.run(["my-monitor", "--once"]).returncode == 0
"""

import pytest

import zelmo_mdsim


@pytest.fixture
def mdsim_machine(tmp_path):
    """A maker of machines for this test: mdsim_machine(scenario) makes one
    (scenario text or a zelmo_mdsim.Scenario) below the test's tmp_path,
    where it stays for a look after a failure; each is closed at the end."""
    made = []

    def make(scenario, name=None):
        root = tmp_path / (name or "machine%d" % len(made))
        machine = zelmo_mdsim.Machine(scenario, root)
        made.append(machine)
        return machine

    yield make
    for machine in made:
        machine.close()
